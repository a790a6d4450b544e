#include "app/command_line.h"

#include "app/settings.h"
#include "app/shell_state.h"
#include "firmware/update_record.h"
#include "sim/aircraft_profiles.h"
#include "xplane/xplane_setting.h"

#include "build_info.h"

#include <cstdio>
#include <string>
#include <string_view>

static void printFiles() {
    auto file = settingsFolderFile;
    std::printf("Files:\n");
    std::printf("  settings           %s\n", file(SETTINGS_FILE_NAME).c_str());
    std::printf("  aircraft profiles  %s\n", file(AIRCRAFT_FILE_NAME).c_str());
    std::printf("  X-Plane's address  %s\n", file(XPLANE_SETTING_FILE_NAME).c_str());
    std::printf("  update record      %s\n", file(UPDATE_RECORD_FILE_NAME).c_str());
    std::printf("  crash log          %s\n", file(CRASH_LOG_FILE_NAME).c_str());
}

static void printVersion() {
    std::printf("%s\n", windowTitle);
    std::printf("Build: version %s, commit %s, %s, %s, %s\n", VOKA_BUILD_VERSION, VOKA_BUILD_COMMIT, VOKA_BUILD_TYPE,
                VOKA_BUILD_SYSTEM, VOKA_BUILD_COMPILER);
    printFiles();
}

static void printHelp(const char* program) {
    std::printf("Usage: %s [--version | --help]\n", program);
    std::printf("The companion of the VOKA steering tillers: shows the tiller, sets its backlight, updates its\n"
                "firmware and lets the backlight follow the aircraft's panel lighting in MSFS or X-Plane. It opens\n"
                "one window; a second start brings the running one to the front.\n\n");
    std::printf("Options:\n");
    std::printf("  --version  the version, the build and the files the program uses\n");
    std::printf("  --help     this text\n\n");
    printFiles();
}

int answerCommandLine(int argc, char** argv) {
    if (argc <= 1) return -1;
    std::string_view option = argv[1];
    const char* program = argv[0] && *argv[0] ? argv[0] : "voka-zuroziz-adudiv";
    bool version = option == "--version", help = option == "--help" || option == "-h";
    if (argc == 2 && version) {
        printVersion();
    } else if (argc == 2 && help) {
        printHelp(program);
    } else {
        // The first word that is not known: an option, or a word after one that takes none.
        const char* unknown = version || help ? argv[2] : argv[1];
        std::fprintf(stderr, "%s: unknown option \"%s\" (see %s --help)\n", program, unknown, program);
        return 2;
    }
    std::fflush(stdout);
    return 0;
}
