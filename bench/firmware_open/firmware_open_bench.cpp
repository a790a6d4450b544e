// Opening a 1 MiB firmware image as a plain and as a sealed package, next to
// the least work that can do the job: zlib's crc32 over the image, plus EVP
// AES-256-GCM decryption of the same ciphertext for the sealed file.
#include "bench/failure_noting_reporter.h"
#include "bench/smoke_run.h"
#include "firmware/firmware_envelope.h"
#include "firmware/firmware_key.h"
#include "firmware/firmware_package.h"
#include "tools/voka-pack/package_writer.h"
#include "tools/voka-pack/tool_files.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The image size in bytes (1 << 20 = 1,048,576); every benchmark reports throughput in these image
// bytes, not in package or file bytes.
constexpr std::size_t imageSize = 1 << 20;
constexpr std::size_t nonceLength = 12;

// The inputs shared by all benchmarks: the raw image, the plain package built from it, its sealed
// form, and the temporary folder and file paths holding the two packages.
struct Fixture {
    Bytes image, plain, sealed;
    std::string folder, plainPath, sealedPath;
};

// Filled once by makeFixture before any benchmark is registered; the benchmark functions only read
// it.
Fixture fixture;

bool makeFixture() {
    fixture.image.resize(imageSize);
    // A fixed seed and recurrence give the same image bytes on every run, so figures stay
    // comparable; each byte takes the state's top 8 bits.
    std::uint32_t state = 0x12345678;
    for (std::uint8_t& byte : fixture.image) {
        state = state * 1664525u + 1013904223u;
        byte = std::uint8_t(state >> 24);
    }
    std::vector<FirmwareImage> images = {{"CPT", "1.2.0.8", fixture.image}};
    Bytes nonce(nonceLength, 0x5A);
    std::string error;
    // The plain package is built first because sealing encrypts exactly those bytes; either step's
    // error text is printed and the program exits 1.
    if (!buildFirmwarePackage(1, images, fixture.plain, &error) ||
        !sealFirmwarePackage(fixture.plain, firmwareKey, nonce, fixture.sealed, &error)) {
        std::fprintf(stderr, "firmware_open_bench: %s\n", error.c_str());
        return false;
    }
    // mkdtemp rewrites the trailing XXXXXX in place, so pattern afterwards names the folder it
    // created.
    std::string pattern = (std::filesystem::temp_directory_path() / "voka-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        return false;
    fixture.folder = pattern;
    fixture.plainPath = fixture.folder + "/plain.voka";
    fixture.sealedPath = fixture.folder + "/sealed.voka";
    // Both packages go to real files so the file benchmarks pay for an actual read.
    return writeFileAtomically(fixture.plainPath, fixture.plain, &error) &&
           writeFileAtomically(fixture.sealedPath, fixture.sealed, &error);
}

// A run is marked failed unless the reader returned success with exactly one image of 1 MiB, so a
// reader that returns early cannot post a fast figure.
void requireOk(benchmark::State& state, const FirmwarePackage& package) {
    if (!package.ok || package.images.size() != 1 || package.images[0].data.size() != imageSize)
        state.SkipWithError("the package did not read");
}

// Opens the 1 MiB image with `read` on every iteration.
template <typename Read>
void openImage(benchmark::State& state, Read read) {
    for (auto _ : state) {
        FirmwarePackage package = read();
        // Keeps the returned package alive so the read cannot be optimised away.
        benchmark::DoNotOptimize(package);
        requireOk(state, package);
    }
    // Counts image bytes per iteration, matching the reference benchmarks, so the ratios compare
    // like with like.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * imageSize);
}

void plainFromMemory(benchmark::State& state) {
    openImage(state, [] { return readFirmwarePackageBytes(fixture.plain); });
}

void plainFromFile(benchmark::State& state) {
    openImage(state, [] { return readFirmwareFile(fixture.plainPath, firmwareKey); });
}

void sealedFromMemory(benchmark::State& state) {
    openImage(state, [] { return readFirmwareEnvelopeBytes(fixture.sealed, firmwareKey); });
}

void sealedFromFile(benchmark::State& state) {
    openImage(state, [] { return readFirmwareFile(fixture.sealedPath, firmwareKey); });
}

// The file references read the whole file into a fresh buffer first: the
// least a reader of a file must do before it can check anything.
bool readWhole(const std::string& path, Bytes& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    // The buffer is sized from the file's length, and the read succeeds only if fread fills it
    // completely.
    bytes.resize(std::size_t(std::filesystem::file_size(path)));
    bool ok = std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
    std::fclose(file);
    return ok;
}

// zlib's crc32 over the image, taken from memory or read from the plain file.
void referenceCrc32(benchmark::State& state, bool fromFile) {
    // The image sits after the 12-byte header and the "CPT" and "1.2.0.8" fields.
    const std::size_t imageOffset = 12 + 4 + 3 + 4 + 7 + 4;
    for (auto _ : state) {
        Bytes read;
        // Breaking after the skip matters: an empty buffer would make the offset pointer below
        // invalid.
        if (fromFile && !readWhole(fixture.plainPath, read)) {
            state.SkipWithError("reference read failed");
            break;
        }
        // 12 + 4 + 3 + 4 + 7 + 4 = 34 bytes into the plain file.
        const std::uint8_t* image = fromFile ? read.data() + imageOffset : fixture.image.data();
        uLong crc = crc32_z(0, image, imageSize);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * imageSize);
}

void referenceCrc32Memory(benchmark::State& state) { referenceCrc32(state, false); }
void referenceCrc32File(benchmark::State& state) { referenceCrc32(state, true); }

// Decrypts the sealed payload into a fresh buffer and checks the image's CRC;
// the sealed bytes come from memory or are read from the sealed file.
void referenceDecryptCrc32(benchmark::State& state, bool fromFile) {
    // GCM adds no padding, so the ciphertext is as long as the plain package.
    const std::size_t cipherSize = fixture.plain.size();
    for (auto _ : state) {
        Bytes read;
        if (fromFile && !readWhole(fixture.sealedPath, read)) {
            state.SkipWithError("reference read failed");
            break;
        }
        // In the sealed layout the nonce starts at byte 24, the ciphertext follows the 12 nonce
        // bytes, and the tag follows the ciphertext.
        const std::uint8_t* nonce = (fromFile ? read.data() : fixture.sealed.data()) + 24;
        const std::uint8_t* cipher = nonce + nonceLength;
        const std::uint8_t* tag = cipher + cipherSize;
        // A new output buffer each iteration mirrors the allocation a real reader makes.
        Bytes plain(cipherSize);
        EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
        int produced = 0, last = 0;
        // The IV length is set before the key and nonce are supplied; the 16-byte tag must be set
        // before Final, which then fails if it does not match.
        bool ok = EVP_DecryptInit_ex2(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, int(nonceLength), nullptr) == 1 &&
                  EVP_DecryptInit_ex2(context, nullptr, firmwareKey.data(), nonce, nullptr) == 1 &&
                  EVP_DecryptUpdate(context, plain.data(), &produced, cipher, int(cipherSize)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(tag)) == 1 &&
                  EVP_DecryptFinal_ex(context, plain.data() + produced, &last) == 1;
        // Freed before ok is examined, so a failed step does not leak the context.
        EVP_CIPHER_CTX_free(context);
        // The image sits after the 12-byte header and the "CPT" and "1.2.0.8" fields.
        uLong crc = crc32_z(0, plain.data() + 12 + 4 + 3 + 4 + 7 + 4, imageSize);
        benchmark::DoNotOptimize(crc);
        if (!ok)
            state.SkipWithError("reference decryption failed");
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * imageSize);
}

void referenceDecryptCrc32Memory(benchmark::State& state) { referenceDecryptCrc32(state, false); }
void referenceDecryptCrc32File(benchmark::State& state) { referenceDecryptCrc32(state, true); }

// Keeps each run's throughput for the side-by-side table printed at the end.
class CollectingReporter : public FailureNotingReporter {
public:
    // Keyed by the run name, which carries the "/real_time" suffix that UseRealTime adds.
    std::map<std::string, double> bytesPerSecond;
    void ReportRuns(const std::vector<Run>& runs) override {
        // The base class is called first, so the run is counted, checked for failure and printed
        // before its rate is kept.
        FailureNotingReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            auto found = run.counters.find("bytes_per_second");
            // Failed runs are left out, so their table rows are skipped.
            if (!run.error_occurred && found != run.counters.end())
                bytesPerSecond[run.benchmark_name()] = found->second.value;
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    bool smoke = takeSmokeFlag(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Without the fixture no benchmark can run, so the program exits 1 at once.
    if (!makeFixture())
        return 1;
    auto add = [smoke](const char* name, void (*run)(benchmark::State&)) {
        // Wall time, not CPU time, so time spent waiting on file reads counts toward the figures.
        benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(name, run)->UseRealTime();
        // A smoke run does one iteration of each benchmark, enough to show that all of them work.
        if (smoke)
            b->Iterations(1);
    };
    add("plain/memory", plainFromMemory);
    add("plain/file", plainFromFile);
    add("plain/reference_crc32", referenceCrc32Memory);
    add("plain/reference_read_crc32", referenceCrc32File);
    add("sealed/memory", sealedFromMemory);
    add("sealed/file", sealedFromFile);
    add("sealed/reference_decrypt_crc32", referenceDecryptCrc32Memory);
    add("sealed/reference_read_decrypt_crc32", referenceDecryptCrc32File);
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The folder is removed once every benchmark has finished with the files.
    std::filesystem::remove_all(fixture.folder);

    auto& rates = reporter.bytesPerSecond;
    auto row = [&](const char* label, const std::string& ours, const std::string& reference) {
        // Benchmarks left out by --benchmark_filter have no figures.
        if (!rates.count(ours) || !rates.count(reference))
            return;
        // Decimal megabytes: for example, 2.5e9 B/s against 5.0e9 B/s prints 2500.0, 5000.0 and a
        // ratio of 0.50.
        double oursMBs = rates[ours] / 1e6, referenceMBs = rates[reference] / 1e6;
        std::printf("%-28s %10.1f %14.1f %8.2f\n", label, oursMBs, referenceMBs, oursMBs / referenceMBs);
    };
    std::printf("\nOpening a 1 MiB image (MB/s of image bytes; ratio = ours / reference)\n");
    std::printf("%-28s %10s %14s %8s\n", "", "ours", "reference", "ratio");
    row("plain package, memory", "plain/memory/real_time", "plain/reference_crc32/real_time");
    row("plain package, file", "plain/file/real_time", "plain/reference_read_crc32/real_time");
    row("sealed package, memory", "sealed/memory/real_time", "sealed/reference_decrypt_crc32/real_time");
    row("sealed package, file", "sealed/file/real_time", "sealed/reference_read_decrypt_crc32/real_time");
    std::printf("reference: zlib crc32 of the image; for sealed, EVP AES-256-GCM decryption of the same\n"
                "ciphertext into a new buffer plus that crc32; for a file row, the same after reading\n"
                "the whole file into a new buffer with fread\n");
    // Returns 1 if any run failed or if no runs happened at all, for example when the filter
    // matched nothing.
    return reporter.exitStatus();
}
