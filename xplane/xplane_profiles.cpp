#include "xplane/xplane_profiles.h"

static const char TOLISS_PANEL_BRIGHTNESS[] = "AirbusFBW/PanelBrightnessLevel";

bool operator==(const XPlaneProfile& a, const XPlaneProfile& b) {
    return a.name == b.name && a.label == b.label && a.icao == b.icao && a.detectDataref == b.detectDataref &&
           a.lightingDataref == b.lightingDataref && a.fullScale == b.fullScale;
}

const std::vector<XPlaneProfile>& builtInXPlaneProfiles() {
    static const std::vector<XPlaneProfile> table = {
        {"ToLiss A319", "ToLiss 319", "A319", "", TOLISS_PANEL_BRIGHTNESS, 1.0},
        {"ToLiss A320", "ToLiss 320", "A320", "", TOLISS_PANEL_BRIGHTNESS, 1.0},
        {"ToLiss A321", "ToLiss 321", "A321", "", TOLISS_PANEL_BRIGHTNESS, 1.0},
        {"ToLiss A339", "ToLiss 339", "A339", "", TOLISS_PANEL_BRIGHTNESS, 1.0},
        {"ToLiss A346", "ToLiss 346", "A346", "", TOLISS_PANEL_BRIGHTNESS, 1.0},
        {"A330-300", "A330-300", "A333", "", "laminar/a333/rheostats/integ_light_brightness", 1.0},
    };
    return table;
}
