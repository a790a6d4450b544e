// Draws the application's pictures and icons and writes them as 8-bit RGBA PNG
// files into the folder given on the command line. Everything is drawn from
// signed distance functions, so edges come out anti-aliased at any size.
//
//   draw_artwork OUTPUT_DIR

#include <stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr float pi = 3.14159265f;

struct Vec2 {
    float x, y;
};

Vec2 operator+(Vec2 a, Vec2 b) { return {a.x + b.x, a.y + b.y}; }
Vec2 operator-(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }
Vec2 operator*(Vec2 a, float s) { return {a.x * s, a.y * s}; }
float dot(Vec2 a, Vec2 b) { return a.x * b.x + a.y * b.y; }
float length(Vec2 a) { return std::sqrt(dot(a, a)); }
Vec2 fromAngle(float degrees) { return {std::cos(degrees * pi / 180.0f), std::sin(degrees * pi / 180.0f)}; }

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// Straight (not premultiplied) colour, components 0..1.
struct Colour {
    float r, g, b, a;
};

Colour rgb(int r, int g, int b, float a = 1.0f) { return {r / 255.0f, g / 255.0f, b / 255.0f, a}; }

Colour mix(Colour c0, Colour c1, float t)
{
    t = clamp01(t);
    return {c0.r + (c1.r - c0.r) * t, c0.g + (c1.g - c0.g) * t, c0.b + (c1.b - c0.b) * t, c0.a + (c1.a - c0.a) * t};
}

Colour withAlpha(Colour c, float a) { return {c.r, c.g, c.b, a}; }

// Premultiplied RGBA, four floats per pixel.
struct Canvas {
    int width = 0;
    int height = 0;
    std::vector<float> pixels;
};

Canvas makeCanvas(int width, int height)
{
    return Canvas{width, height, std::vector<float>(static_cast<size_t>(width) * height * 4, 0.0f)};
}

void blendOver(Canvas& canvas, int x, int y, Colour c, float coverage)
{
    float a = c.a * coverage;
    if (a <= 0.0f)
        return;
    float* p = &canvas.pixels[(static_cast<size_t>(y) * canvas.width + x) * 4];
    p[0] = c.r * a + p[0] * (1.0f - a);
    p[1] = c.g * a + p[1] * (1.0f - a);
    p[2] = c.b * a + p[2] * (1.0f - a);
    p[3] = a + p[3] * (1.0f - a);
}

struct Box {
    float x0, y0, x1, y1;
};

Box grow(Box b, float by) { return {b.x0 - by, b.y0 - by, b.x1 + by, b.y1 + by}; }
Box join(Box a, Box b) { return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)}; }
Box around(Vec2 c, float r) { return {c.x - r, c.y - r, c.x + r, c.y + r}; }

// A shape is its signed distance in pixels (negative inside, positive outside)
// and a box that holds everything inside it, so fills only visit nearby pixels.
struct Shape {
    std::function<float(Vec2)> distance;
    Box bounds;

    float operator()(Vec2 p) const { return distance(p); }
};

using Paint = std::function<Colour(Vec2)>;

Paint solid(Colour c)
{
    return [c](Vec2) { return c; };
}

// Coverage of a pixel whose centre lies at signed distance d; softness widens
// the edge for shadows and blurred highlights.
float coverageAt(float d, float softness) { return clamp01(0.5f - d / softness); }

// Visits the pixels whose centres lie within the box, clipped to the canvas.
template <class Visit>
void forEachPixel(const Canvas& canvas, Box box, Visit visit)
{
    int x0 = std::max(0, static_cast<int>(std::floor(box.x0)));
    int y0 = std::max(0, static_cast<int>(std::floor(box.y0)));
    int x1 = std::min(canvas.width - 1, static_cast<int>(std::ceil(box.x1)));
    int y1 = std::min(canvas.height - 1, static_cast<int>(std::ceil(box.y1)));
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x)
            visit(x, y, Vec2{x + 0.5f, y + 0.5f});
}

void fill(Canvas& canvas, const Shape& shape, const Paint& paint, float softness = 1.0f)
{
    forEachPixel(canvas, grow(shape.bounds, softness + 1.0f), [&](int x, int y, Vec2 p) {
        float cov = coverageAt(shape(p), softness);
        if (cov > 0.0f)
            blendOver(canvas, x, y, paint(p), cov);
    });
}

// Lit markings: a crisp core plus a soft halo that fades with distance.
void fillGlowing(Canvas& canvas, const Shape& shape, Colour c, float haloRadius, float haloStrength)
{
    forEachPixel(canvas, grow(shape.bounds, 4.0f * haloRadius + 1.0f), [&](int x, int y, Vec2 p) {
        float d = shape(p);
        float halo = d > 0.0f ? haloStrength * std::exp(-(d * d) / (2.0f * haloRadius * haloRadius)) : haloStrength;
        float cov = std::max(coverageAt(d, 1.0f), halo);
        if (cov > 0.004f)
            blendOver(canvas, x, y, c, cov);
    });
}

// Cuts the shape out of what is already drawn.
void erase(Canvas& canvas, const Shape& shape)
{
    forEachPixel(canvas, grow(shape.bounds, 2.0f), [&](int x, int y, Vec2 p) {
        float keep = 1.0f - coverageAt(shape(p), 1.0f);
        float* px = &canvas.pixels[(static_cast<size_t>(y) * canvas.width + x) * 4];
        for (int i = 0; i < 4; ++i)
            px[i] *= keep;
    });
}

void mirrorHorizontally(Canvas& canvas)
{
    for (int y = 0; y < canvas.height; ++y) {
        float* row = &canvas.pixels[static_cast<size_t>(y) * canvas.width * 4];
        for (int x = 0; x < canvas.width / 2; ++x)
            for (int i = 0; i < 4; ++i)
                std::swap(row[x * 4 + i], row[(canvas.width - 1 - x) * 4 + i]);
    }
}

// Small deterministic grain so large plastic areas do not look flat.
float grain(Vec2 p)
{
    unsigned h = static_cast<unsigned>(p.x) * 374761393u + static_cast<unsigned>(p.y) * 668265263u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return ((h ^ (h >> 16)) & 0xFFFF) / 65535.0f - 0.5f;
}

// ---- Shapes ----

Shape circle(Vec2 c, float r)
{
    return {[=](Vec2 p) { return length(p - c) - r; }, around(c, r)};
}

Shape roundRect(Vec2 lo, Vec2 hi, float radius)
{
    Vec2 centre = (lo + hi) * 0.5f;
    Vec2 half = (hi - lo) * 0.5f;
    auto distance = [=](Vec2 p) {
        float qx = std::fabs(p.x - centre.x) - half.x + radius;
        float qy = std::fabs(p.y - centre.y) - half.y + radius;
        float outside = length(Vec2{std::max(qx, 0.0f), std::max(qy, 0.0f)});
        return outside + std::min(std::max(qx, qy), 0.0f) - radius;
    };
    return {distance, {lo.x, lo.y, hi.x, hi.y}};
}

float segmentDistance(Vec2 p, Vec2 a, Vec2 b)
{
    Vec2 ab = b - a;
    float t = clamp01(dot(p - a, ab) / std::max(dot(ab, ab), 1e-6f));
    return length(p - (a + ab * t));
}

Shape segment(Vec2 a, Vec2 b, float halfWidth)
{
    Box box{std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
    return {[=](Vec2 p) { return segmentDistance(p, a, b) - halfWidth; }, grow(box, halfWidth)};
}

// Arc from angle a0 to a1 in degrees, clockwise on screen (y points down).
float arcDistance(Vec2 p, Vec2 c, float r, float a0, float a1)
{
    Vec2 d = p - c;
    float angle = std::atan2(d.y, d.x) * 180.0f / pi;
    while (angle < a0)
        angle += 360.0f;
    if (angle <= a1)
        return std::fabs(length(d) - r);
    return std::min(length(p - (c + fromAngle(a0) * r)), length(p - (c + fromAngle(a1) * r)));
}

// Closed polygon, either winding.
Shape polygon(std::vector<Vec2> v)
{
    Box box{v[0].x, v[0].y, v[0].x, v[0].y};
    for (Vec2 q : v)
        box = join(box, {q.x, q.y, q.x, q.y});
    auto distance = [v = std::move(v)](Vec2 p) {
        float best = dot(p - v[0], p - v[0]);
        bool inside = false;
        for (size_t i = 0, j = v.size() - 1; i < v.size(); j = i++) {
            Vec2 e = v[j] - v[i];
            Vec2 w = p - v[i];
            Vec2 b = w - e * clamp01(dot(w, e) / dot(e, e));
            best = std::min(best, dot(b, b));
            if ((v[i].y > p.y) != (v[j].y > p.y) && p.x < (v[j].x - v[i].x) * (p.y - v[i].y) / (v[j].y - v[i].y) + v[i].x)
                inside = !inside;
        }
        return inside ? -std::sqrt(best) : std::sqrt(best);
    };
    return {distance, box};
}

Shape arc(Vec2 c, float r, float a0, float a1, float halfWidth)
{
    return {[=](Vec2 p) { return arcDistance(p, c, r, a0, a1) - halfWidth; }, around(c, r + halfWidth)};
}

// The outline of a shape, centred on its edge.
Shape ring(Shape s, float halfWidth)
{
    return {[=](Vec2 p) { return std::fabs(s(p)) - halfWidth; }, grow(s.bounds, halfWidth)};
}

// The band just inside a shape's edge, for bevels.
Shape innerBand(Shape s, float width)
{
    return {[=](Vec2 p) {
                float d = s(p);
                return std::max(d, -(d + width));
            },
            s.bounds};
}

Shape unite(std::vector<Shape> parts)
{
    Box box = parts[0].bounds;
    for (const Shape& s : parts)
        box = join(box, s.bounds);
    auto distance = [parts = std::move(parts)](Vec2 p) {
        float d = 1e9f;
        for (const Shape& s : parts)
            d = std::min(d, s(p));
        return d;
    };
    return {distance, box};
}

// ---- Stroke font ----
// Glyphs on a grid with cap height 10, y pointing down. 'L' strokes are lines
// (x0 y0 x1 y1), 'A' strokes are arcs (cx cy r a0 a1).

struct Stroke {
    char kind;
    float v[5];
};

struct Glyph {
    char ch;
    float advance;
    std::vector<Stroke> strokes;
};

const std::vector<Glyph>& glyphs()
{
    static const std::vector<Glyph> table = {
        {'A', 7, {{'L', {0, 10, 3.5f, 0}}, {'L', {3.5f, 0, 7, 10}}, {'L', {1.4f, 6.6f, 5.6f, 6.6f}}}},
        {'C', 6, {{'A', {3, 3, 3, 180, 335}}, {'L', {0, 3, 0, 7}}, {'A', {3, 7, 3, 25, 180}}}},
        {'D', 6, {{'L', {0, 0, 0, 10}}, {'L', {0, 0, 3, 0}}, {'L', {0, 10, 3, 10}}, {'A', {3, 3, 3, 270, 360}},
                  {'L', {6, 3, 6, 7}}, {'A', {3, 7, 3, 0, 90}}}},
        {'E', 5.5f, {{'L', {5.5f, 0, 0, 0}}, {'L', {0, 0, 0, 10}}, {'L', {0, 10, 5.5f, 10}}, {'L', {0, 5, 4.5f, 5}}}},
        {'F', 5.5f, {{'L', {5.5f, 0, 0, 0}}, {'L', {0, 0, 0, 10}}, {'L', {0, 5, 4.5f, 5}}}},
        {'G', 6, {{'A', {3, 3, 3, 180, 335}}, {'L', {0, 3, 0, 7}}, {'A', {3, 7, 3, 0, 180}}, {'L', {6, 7, 6, 5.3f}},
                  {'L', {6, 5.3f, 3.4f, 5.3f}}}},
        {'H', 6, {{'L', {0, 0, 0, 10}}, {'L', {6, 0, 6, 10}}, {'L', {0, 5, 6, 5}}}},
        {'I', 0, {{'L', {0, 0, 0, 10}}}},
        {'K', 6, {{'L', {0, 0, 0, 10}}, {'L', {6, 0, 0, 6.2f}}, {'L', {2.1f, 4.1f, 6, 10}}}},
        {'L', 5, {{'L', {0, 0, 0, 10}}, {'L', {0, 10, 5, 10}}}},
        {'M', 7.5f, {{'L', {0, 10, 0, 0}}, {'L', {0, 0, 3.75f, 6.5f}}, {'L', {3.75f, 6.5f, 7.5f, 0}}, {'L', {7.5f, 0, 7.5f, 10}}}},
        {'N', 6, {{'L', {0, 10, 0, 0}}, {'L', {0, 0, 6, 10}}, {'L', {6, 10, 6, 0}}}},
        {'O', 6, {{'A', {3, 3, 3, 180, 360}}, {'L', {0, 3, 0, 7}}, {'L', {6, 3, 6, 7}}, {'A', {3, 7, 3, 0, 180}}}},
        {'P', 6, {{'L', {0, 10, 0, 0}}, {'L', {0, 0, 3.4f, 0}}, {'A', {3.4f, 2.6f, 2.6f, 270, 450}}, {'L', {3.4f, 5.2f, 0, 5.2f}}}},
        {'R', 6, {{'L', {0, 10, 0, 0}}, {'L', {0, 0, 3.4f, 0}}, {'A', {3.4f, 2.6f, 2.6f, 270, 450}}, {'L', {3.4f, 5.2f, 0, 5.2f}},
                  {'L', {3, 5.2f, 6, 10}}}},
        {'S', 5.4f, {{'A', {2.7f, 2.6f, 2.6f, 90, 335}}, {'A', {2.7f, 7.4f, 2.6f, 270, 515}}}},
        {'T', 6, {{'L', {0, 0, 6, 0}}, {'L', {3, 0, 3, 10}}}},
        {'U', 6, {{'L', {0, 0, 0, 7}}, {'A', {3, 7, 3, 0, 180}}, {'L', {6, 7, 6, 0}}}},
        {'V', 7, {{'L', {0, 0, 3.5f, 10}}, {'L', {3.5f, 10, 7, 0}}}},
        {'W', 9, {{'L', {0, 0, 2.1f, 10}}, {'L', {2.1f, 10, 4.5f, 2.5f}}, {'L', {4.5f, 2.5f, 6.9f, 10}}, {'L', {6.9f, 10, 9, 0}}}},
        {'Z', 6, {{'L', {0, 0, 6, 0}}, {'L', {6, 0, 0, 10}}, {'L', {0, 10, 6, 10}}}},
        {'/', 4, {{'L', {4, 0, 0, 10}}}},
    };
    return table;
}

const Glyph* findGlyph(char ch)
{
    for (const Glyph& g : glyphs())
        if (g.ch == ch)
            return &g;
    return nullptr;
}

constexpr float letterGap = 2.6f;
constexpr float spaceAdvance = 4.5f;

// Width in pixels of a text line of the given cap height; tracking adds font units between letters.
float textWidth(const std::string& text, float capHeight, float tracking = 0.0f)
{
    float units = 0.0f;
    for (size_t i = 0; i < text.size(); ++i) {
        const Glyph* g = findGlyph(text[i]);
        units += g ? g->advance : spaceAdvance;
        if (i + 1 < text.size())
            units += letterGap + tracking;
    }
    return units * capHeight / 10.0f;
}

// The text as one shape, its cap line starting at topLeft.
Shape textShape(const std::string& text, Vec2 topLeft, float capHeight, float halfWidth, float tracking = 0.0f)
{
    struct Piece {
        Stroke stroke;
        Vec2 origin;
    };
    std::vector<Piece> pieces;
    float scale = capHeight / 10.0f;
    float pen = 0.0f;
    Box box{topLeft.x, topLeft.y, topLeft.x, topLeft.y + capHeight};
    for (char ch : text) {
        const Glyph* g = findGlyph(ch);
        if (g) {
            for (const Stroke& s : g->strokes)
                pieces.push_back({s, Vec2{topLeft.x + pen * scale, topLeft.y}});
        }
        box.x1 = topLeft.x + (pen + (g ? g->advance : 0.0f)) * scale;
        pen += (g ? g->advance : spaceAdvance) + letterGap + tracking;
    }
    auto distance = [=](Vec2 p) {
        float d = 1e9f;
        for (const Piece& piece : pieces) {
            Vec2 q = (p - piece.origin) * (1.0f / scale);
            const float* v = piece.stroke.v;
            float e = piece.stroke.kind == 'L' ? segmentDistance(q, {v[0], v[1]}, {v[2], v[3]})
                                               : arcDistance(q, {v[0], v[1]}, v[2], v[3], v[4]);
            d = std::min(d, e * scale);
        }
        return d - halfWidth;
    };
    return {distance, grow(box, halfWidth)};
}

Shape centredText(const std::string& text, Vec2 topCentre, float capHeight, float halfWidth, float tracking = 0.0f)
{
    float w = textWidth(text, capHeight, tracking);
    return textShape(text, {topCentre.x - w * 0.5f, topCentre.y}, capHeight, halfWidth, tracking);
}

// ---- Tiller ----

constexpr int tillerWidth = 144;
constexpr int tillerHeight = 180;
const Vec2 wheelCentre{72.0f, 110.0f};
constexpr float wheelRadius = 41.0f;

// Light falls from the upper left; returns 0..1 for a surface facing direction n.
float facingLight(Vec2 n) { return clamp01(dot(n, Vec2{-0.6f, -0.8f})); }

Shape tillerPlate() { return roundRect({1.5f, 1.5f}, {142.5f, 178.5f}, 12.0f); }

void drawScrew(Canvas& canvas, Vec2 c, float slotAngle)
{
    fill(canvas, circle(c + Vec2{0.6f, 0.8f}, 5.6f), solid(rgb(0, 0, 0, 0.55f)), 2.5f);
    fill(canvas, circle(c, 5.0f), [c](Vec2 p) {
        return mix(rgb(182, 187, 193), rgb(70, 74, 80), length(p - (c + Vec2{-1.8f, -2.0f})) / 7.5f);
    });
    fill(canvas, ring(circle(c, 5.0f), 0.45f), solid(rgb(10, 10, 12, 0.55f)));
    Vec2 dir = fromAngle(slotAngle) * 3.6f;
    fill(canvas, segment(c - dir + Vec2{0, 0.7f}, c + dir + Vec2{0, 0.7f}, 0.6f), solid(rgb(255, 255, 255, 0.18f)));
    fill(canvas, segment(c - dir, c + dir, 0.75f), solid(rgb(24, 25, 28)));
}

// The device without its markings, drawn for the captain's side; the first
// officer's picture is its mirror image.
void drawTillerBody(Canvas& canvas)
{
    Shape plate = tillerPlate();
    fill(canvas, plate, [](Vec2 p) {
        Colour c = mix(rgb(60, 63, 68), rgb(34, 36, 39), p.y / tillerHeight);
        float g = grain(p) * 0.018f;
        return Colour{c.r + g, c.g + g, c.b + g, 1.0f};
    });
    // Bevelled edge: lit on top, shaded below, then a crisp dark outline.
    fill(canvas, innerBand(plate, 2.2f),
         [](Vec2 p) { return mix(rgb(255, 255, 255, 0.16f), rgb(0, 0, 0, 0.4f), p.y / tillerHeight * 1.3f); });
    fill(canvas, ring(plate, 0.6f), solid(rgb(8, 8, 10, 0.7f)));

    drawScrew(canvas, {13.0f, 13.0f}, 35.0f);
    drawScrew(canvas, {131.0f, 13.0f}, 110.0f);
    drawScrew(canvas, {13.0f, 167.0f}, 160.0f);
    drawScrew(canvas, {131.0f, 167.0f}, 70.0f);

    Vec2 c = wheelCentre;
    // Recessed collar in the plate, then the wheel casting a shadow into it.
    fill(canvas, circle(c, wheelRadius + 4.0f), [c](Vec2 p) {
        return mix(rgb(14, 15, 17), rgb(44, 46, 50), dot(p - c, Vec2{0.6f, 0.8f}) / (wheelRadius + 4.0f));
    });
    fill(canvas, ring(circle(c, wheelRadius + 4.0f), 0.5f), [c](Vec2 p) {
        Vec2 n = (p - c) * (1.0f / std::max(length(p - c), 1.0f));
        return rgb(255, 255, 255, 0.05f + 0.18f * clamp01(dot(n, Vec2{0.6f, 0.8f})));
    });
    fill(canvas, circle(c + Vec2{2.0f, 3.0f}, wheelRadius), solid(rgb(0, 0, 0, 0.6f)), 6.0f);

    fill(canvas, circle(c, wheelRadius), [c](Vec2 p) {
        return mix(rgb(78, 82, 88), rgb(26, 27, 30), length(p - (c + Vec2{-14.0f, -16.0f})) / 62.0f);
    });
    // Knurled grip around the rim.
    std::vector<Shape> notches;
    for (int i = 0; i < 48; ++i) {
        Vec2 d = fromAngle(i * 7.5f);
        notches.push_back(segment(c + d * 36.5f, c + d * 40.0f, 0.55f));
    }
    fill(canvas, unite(notches), solid(rgb(0, 0, 0, 0.35f)));
    fill(canvas, ring(circle(c, wheelRadius - 0.8f), 0.6f), [c](Vec2 p) {
        Vec2 n = (p - c) * (1.0f / std::max(length(p - c), 1.0f));
        return rgb(255, 255, 255, 0.05f + 0.35f * facingLight(n));
    });
    fill(canvas, ring(circle(c, wheelRadius), 0.5f), solid(rgb(6, 6, 8, 0.75f)));

    // Dished centre: lit from the far side because it is concave.
    fill(canvas, circle(c, 30.0f), [c](Vec2 p) {
        return mix(rgb(62, 65, 70), rgb(30, 32, 35), length(p - (c + Vec2{11.0f, 13.0f})) / 44.0f);
    });
    fill(canvas, ring(circle(c, 30.0f), 0.7f), [c](Vec2 p) {
        Vec2 n = (p - c) * (1.0f / std::max(length(p - c), 1.0f));
        float lit = facingLight(n);
        return mix(rgb(0, 0, 0, 0.5f), rgb(255, 255, 255, 0.2f), 1.0f - lit);
    });

    // The tiller arm out to the grip knob.
    Vec2 dir = fromAngle(135.0f);
    Vec2 knob = c + dir * 36.0f;
    Vec2 across{-dir.y, dir.x};
    fill(canvas, segment(c + Vec2{2.5f, 3.5f}, knob + Vec2{2.5f, 3.5f}, 8.0f), solid(rgb(0, 0, 0, 0.5f)), 5.0f);
    fill(canvas, segment(c, knob, 7.5f), [c, across](Vec2 p) {
        float s = dot(p - c, across) / 7.5f;  // -1..1 across the arm
        float lit = 1.0f - std::fabs(s + 0.35f) * 1.1f;
        return mix(rgb(30, 31, 35), rgb(112, 117, 125), lit);
    });
    fill(canvas, ring(segment(c, knob, 7.5f), 0.5f), solid(rgb(6, 6, 8, 0.7f)));

    fill(canvas, circle(knob + Vec2{3.0f, 4.0f}, 12.5f), solid(rgb(0, 0, 0, 0.6f)), 6.0f);
    fill(canvas, circle(knob, 12.0f), [knob](Vec2 p) {
        return mix(rgb(110, 114, 121), rgb(24, 25, 28), length(p - (knob + Vec2{-4.5f, -5.5f})) / 17.0f);
    });
    fill(canvas, ring(circle(knob, 9.0f), 0.5f), solid(rgb(0, 0, 0, 0.25f)));
    fill(canvas, circle(knob + Vec2{-4.0f, -4.5f}, 2.6f), solid(rgb(255, 255, 255, 0.35f)), 4.0f);
    fill(canvas, ring(circle(knob, 12.0f), 0.5f), solid(rgb(6, 6, 8, 0.8f)));

    // Hub with the pedal-disc push button.
    fill(canvas, circle(c + Vec2{1.5f, 2.0f}, 12.0f), solid(rgb(0, 0, 0, 0.5f)), 4.0f);
    fill(canvas, circle(c, 11.5f), [c](Vec2 p) {
        return mix(rgb(150, 155, 162), rgb(52, 55, 60), length(p - (c + Vec2{-4.0f, -5.0f})) / 16.0f);
    });
    fill(canvas, circle(c, 8.5f), [c](Vec2 p) {
        return mix(rgb(22, 23, 26), rgb(58, 61, 66), length(p - (c + Vec2{-4.0f, -4.0f})) / 13.0f);
    });
    fill(canvas, circle(c + Vec2{-3.0f, -3.5f}, 1.8f), solid(rgb(255, 255, 255, 0.3f)), 3.0f);
    fill(canvas, ring(circle(c, 11.5f), 0.45f), solid(rgb(6, 6, 8, 0.7f)));
}

// Everything that is lit from behind, as one shape so halos do not pile up.
Shape tillerMarkings(const std::string& seatLabel)
{
    std::vector<Shape> parts;
    parts.push_back(centredText("NOSE WHEEL", {72.0f, 22.0f}, 7.0f, 0.6f, 0.4f));
    parts.push_back(centredText("STEERING", {72.0f, 33.0f}, 7.0f, 0.6f, 0.4f));

    Vec2 c = wheelCentre;
    for (int i = -5; i <= 5; ++i) {
        bool major = i == 0 || i == 5 || i == -5;
        Vec2 d = fromAngle(-90.0f + i * 15.0f);
        parts.push_back(segment(c + d * (major ? 47.5f : 50.5f), c + d * 55.0f, major ? 0.85f : 0.6f));
    }
    parts.push_back(arc(c, 55.5f, -165.0f, -15.0f, 0.45f));
    parts.push_back(centredText("L", {22.0f, 106.5f}, 7.0f, 0.65f));
    parts.push_back(centredText("R", {122.0f, 106.5f}, 7.0f, 0.65f));
    parts.push_back(centredText(seatLabel, {72.0f, 163.5f}, 6.0f, 0.55f, 0.6f));
    return unite(parts);
}

Canvas drawTillerPicture(bool firstOfficer)
{
    Canvas canvas = makeCanvas(tillerWidth, tillerHeight);
    drawTillerBody(canvas);
    if (firstOfficer)
        mirrorHorizontally(canvas);
    // Unlit markings: pale paint that the backlight layer brightens.
    fill(canvas, tillerMarkings(firstOfficer ? "F/O" : "CPT"), solid(rgb(150, 154, 160, 0.8f)));
    return canvas;
}

Canvas drawTillerBacklight(bool firstOfficer)
{
    Canvas canvas = makeCanvas(tillerWidth, tillerHeight);
    fillGlowing(canvas, tillerMarkings(firstOfficer ? "F/O" : "CPT"), rgb(255, 250, 236), 2.0f, 0.5f);
    return canvas;
}

// ---- Emblem, logo and icon ----

const Colour accentBlue = rgb(66, 150, 250);

// The tiller emblem around centre c with rim radius r: rim ring, arm, grip knob and hub.
// clearGap cuts the thin gaps that separate knob and hub from the rim.
void drawEmblem(Canvas& canvas, Vec2 c, float r, const Paint& light, bool ticks, const std::function<void(const Shape&)>& clearGap)
{
    Vec2 knob = c + fromAngle(135.0f) * r;
    if (ticks) {
        std::vector<Shape> marks;
        for (int i = -2; i <= 2; ++i) {
            Vec2 d = fromAngle(-90.0f + i * 22.0f);
            marks.push_back(segment(c + d * (i == 0 ? 1.24f * r : 1.3f * r), c + d * 1.44f * r, 0.065f * r));
        }
        fill(canvas, unite(marks), light);
    }
    fill(canvas, ring(circle(c, r), 0.15f * r), light);
    clearGap(circle(knob, 0.5f * r));
    clearGap(segment(c, knob, 0.25f * r));
    fill(canvas, segment(c, knob, 0.13f * r), light);
    fill(canvas, circle(c, 0.3f * r), light);
    fill(canvas, circle(knob, 0.36f * r), [=](Vec2 p) {
        return mix(rgb(120, 185, 255), accentBlue, dot(p - knob, Vec2{0.6f, 0.8f}) / (0.36f * r) * 0.5f + 0.5f);
    });
    fill(canvas, circle(c, 0.12f * r), solid(accentBlue));
}

Paint logoLight(float top, float bottom)
{
    return [=](Vec2 p) { return mix(rgb(246, 248, 252), rgb(184, 194, 210), (p.y - top) / (bottom - top)); };
}

Canvas drawLogo()
{
    Canvas canvas = makeCanvas(466, 80);
    drawEmblem(canvas, {36.0f, 44.0f}, 23.0f, logoLight(8.0f, 72.0f), true, [&](const Shape& s) { erase(canvas, s); });

    // Bold geometric letters, 50 pixels high.
    float top = 15.0f;
    auto at = [top](float x0, std::vector<Vec2> pts) {
        for (Vec2& p : pts)
            p = p + Vec2{x0, top};
        return polygon(std::move(pts));
    };
    float x = 80.0f;
    std::vector<Shape> letters;
    letters.push_back(at(x, {{0, 0}, {11, 0}, {24, 36}, {37, 0}, {48, 0}, {30, 50}, {18, 50}}));
    x += 48 + 9;
    letters.push_back(ring(circle({x + 25.0f, top + 25.0f}, 20.0f), 5.0f));
    x += 50 + 9;
    letters.push_back(at(x, {{0, 0}, {10, 0}, {10, 50}, {0, 50}}));
    letters.push_back(at(x, {{10, 23}, {30, 0}, {44, 0}, {10, 39}}));
    letters.push_back(at(x, {{19, 21}, {44, 50}, {30, 50}, {11, 29}}));
    x += 44 + 8;
    letters.push_back(at(x, {{18, 0}, {30, 0}, {48, 50}, {37, 50}, {24, 12}, {11, 50}, {0, 50}}));
    letters.push_back(at(x, {{13, 32}, {35, 32}, {35, 40}, {13, 40}}));
    x += 48;
    fill(canvas, unite(letters), logoLight(top, top + 50.0f));

    // Divider and the product name beside the word mark.
    float divider = x + 14.0f;
    fill(canvas, segment({divider, 20.0f}, {divider, 60.0f}, 0.75f), solid(rgb(200, 208, 220, 0.35f)));
    float textX = divider + 14.0f;
    fill(canvas, textShape("ZUROZIZ ADUDIV", {textX, 26.0f}, 10.5f, 0.9f, 0.3f), solid(rgb(236, 240, 246)));
    fill(canvas, textShape("FLIGHT SIM HARDWARE", {textX, 46.0f}, 7.0f, 0.6f, 0.5f), solid(withAlpha(accentBlue, 0.95f)));
    return canvas;
}

Canvas drawIcon(int size)
{
    Canvas canvas = makeCanvas(size, size);
    float s = static_cast<float>(size);
    Shape tile = roundRect({0.03f * s, 0.03f * s}, {0.97f * s, 0.97f * s}, 0.22f * s);
    Paint background = [s](Vec2 p) { return mix(rgb(50, 60, 76), rgb(20, 24, 31), p.y / s); };
    fill(canvas, tile, background);
    fill(canvas, innerBand(tile, std::max(1.0f, 0.012f * s)),
         [s](Vec2 p) { return mix(rgb(255, 255, 255, 0.22f), rgb(0, 0, 0, 0.3f), p.y / s * 1.4f); });
    bool ticks = size >= 48;
    float r = (ticks ? 0.29f : 0.33f) * s;
    Vec2 c{0.5f * s, (ticks ? 0.55f : 0.5f) * s};
    drawEmblem(canvas, c, r, [s](Vec2 p) { return mix(rgb(246, 248, 252), rgb(176, 186, 202), p.y / s); }, ticks,
               [&](const Shape& gap) { fill(canvas, gap, background); });
    return canvas;
}

bool writePng(const std::string& folder, const std::string& name, const Canvas& canvas)
{
    std::vector<unsigned char> bytes(canvas.pixels.size());
    for (size_t i = 0; i < canvas.pixels.size(); i += 4) {
        float a = canvas.pixels[i + 3];
        for (int k = 0; k < 3; ++k) {
            float straight = a > 0.0f ? canvas.pixels[i + k] / a : 0.0f;
            bytes[i + k] = static_cast<unsigned char>(std::lround(clamp01(straight) * 255.0f));
        }
        bytes[i + 3] = static_cast<unsigned char>(std::lround(clamp01(a) * 255.0f));
    }
    std::string path = folder + "/" + name;
    if (!stbi_write_png(path.c_str(), canvas.width, canvas.height, 4, bytes.data(), canvas.width * 4)) {
        std::fprintf(stderr, "draw_artwork: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: draw_artwork OUTPUT_DIR\n");
        return 2;
    }
    std::string folder = argv[1];
    bool ok = writePng(folder, "logo.png", drawLogo());
    ok = writePng(folder, "cpt_picture.png", drawTillerPicture(false)) && ok;
    ok = writePng(folder, "cpt_backlight.png", drawTillerBacklight(false)) && ok;
    ok = writePng(folder, "fo_picture.png", drawTillerPicture(true)) && ok;
    ok = writePng(folder, "fo_backlight.png", drawTillerBacklight(true)) && ok;
    ok = writePng(folder, "icon.png", drawIcon(256)) && ok;
    for (int size : {16, 24, 32, 48, 64, 96, 128})
        ok = writePng(folder, "icon_" + std::to_string(size) + ".png", drawIcon(size)) && ok;
    return ok ? 0 : 1;
}
