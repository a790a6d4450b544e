// `voka-pack flash` end to end: the real tool on the drop-in virtual bus,
// with the scenario, the trace and the flash dump in files.
#include "testing/usbsim/dropin_dir.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The parent's environment, copied below into the child's environment except for the variables
// this fixture sets itself.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// A missing file reads as an empty vector, so flashHoldsIn reports false for a dump that was never
// written.
std::vector<uint8_t> readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string readText(const fs::path& path) {
    std::vector<uint8_t> bytes = readBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

void writeBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Byte i is (13·i + seed) XOR (i >> 7), cut to 8 bits. For example, i = 128 with seed 1 gives 1665
// ^ 1 = 1664, low byte 128. Different seeds give images that can be told apart in one flash dump.
std::vector<uint8_t> pattern(size_t n, unsigned seed) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t((i * 13 + seed) ^ (i >> 7));
    return bytes;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// status stays -1 when the spawn fails or the child does not exit normally, so such a run can
// never match an expected exit code.
struct ToolRun {
    int status = -1;
    std::string out, err;
};

class VokaPackFlash : public ::testing::Test {
protected:
    // Named after the process id and the test name, so runs of different tests or processes never
    // share files.
    fs::path folder;
    // The two images differ in size (9000 and 7000 bytes) and in seed, so a dump shows which one
    // was written.
    std::vector<uint8_t> cptImage = pattern(9000, 1), foImage = pattern(7000, 2);

    void SetUp() override {
        folder = fs::temp_directory_path() /
                 ("voka_flash_" + std::to_string(::getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Removes any leftovers from an earlier crashed run of the same test before the image
        // files are written.
        fs::remove_all(folder);
        fs::create_directories(folder);
        writeBytes(folder / "cpt.bin", cptImage);
        writeBytes(folder / "fo.bin", foImage);
    }
    void TearDown() override { fs::remove_all(folder); }

    std::string path(const char* name) const { return (folder / name).string(); }

    // Starts the tool under test with the drop-in library directory as LD_LIBRARY_PATH, so it runs
    // on the simulated bus described by the scenario file. The trace goes to trace.txt, and stdout
    // and stderr are redirected into files that are read back after the child exits. The argv
    // pointers point into the local arguments vector, which outlives the spawn.
    ToolRun run(std::vector<std::string> arguments, const std::string& scenario = "") {
        arguments.insert(arguments.begin(), VOKA_PACK_PATH);
        std::vector<char*> argv;
        for (std::string& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The temporary stream is flushed and closed at the end of this statement, so the scenario
        // file is complete before the child starts.
        std::ofstream(folder / "scenario.txt") << scenario;
        std::vector<std::string> env = {std::string("LD_LIBRARY_PATH=") + USBSIM_DROPIN_DIR,
                                        "USBSIM_SCENARIO=" + path("scenario.txt"), "USBSIM_TRACE=" + path("trace.txt")};
        // The parent's LD_LIBRARY_PATH and any USBSIM_* variables are skipped, so the values set
        // above are the only ones the child sees.
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("LD_LIBRARY_PATH=", 0) != 0 && std::string(*e).rfind("USBSIM_", 0) != 0)
                env.push_back(*e);
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string outPath = path("stdout.txt"), errPath = path("stderr.txt");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // O_TRUNC keeps each run's output separate even though every run writes to the same two
        // files.
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t child = 0;
        ToolRun result;
        int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0);
        if (spawned != 0) return result;
        int status = 0;
        waitpid(child, &status, 0);
        // A child killed by a signal gets -1, like a failed spawn.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = readText(outPath);
        result.err = readText(errPath);
        return result;
    }

    // A package of both images, or of the ones named.
    std::string package(const std::vector<std::string>& images = {"CPT", "FO"}) {
        std::vector<std::string> arguments = {"create", path("t.voka")};
        for (const std::string& name : images)
            arguments.push_back(name + "=1.3.0.0:" + path(name == "CPT" ? "cpt.bin" : "fo.bin"));
        EXPECT_EQ(run(arguments).status, 0);
        return path("t.voka");
    }

    // Scenario option that makes the simulator dump the device's flash to flash.bin in the test
    // folder.
    std::string dump() const { return "flash_dump=" + (folder / "flash.bin").string(); }

    bool flashHolds(const std::vector<uint8_t>& image) const { return flashHoldsIn("flash.bin", image); }
    // A prefix comparison: the dump may be longer than the image, as a whole flash is, but its
    // first bytes must equal the image.
    bool flashHoldsIn(const char* dumpName, const std::vector<uint8_t>& image) const {
        std::vector<uint8_t> flash = readBytes(folder / dumpName);
        return flash.size() >= image.size() && std::equal(image.begin(), image.end(), flash.begin());
    }
};

}  // namespace

// The package holds both images and the only device is an FO tiller, so the tool must pick the FO
// image by itself. The last trace line checks block sizes: 7000 = 3·2048 + 856, so the fourth
// 2048-byte block carries 856 bytes.
TEST_F(VokaPackFlash, APackageGoesThroughTheConnectedTiller) {
    std::string file = package();
    ToolRun r = run({"flash", file}, "tiller fo version=1.2.0.7 after=1.3.0.0 " + dump() + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(flashHolds(foImage)) << "the FO image for the FO tiller";
    EXPECT_TRUE(contains(r.out, "Switching the FO tiller into its boot loader...\n"));
    EXPECT_TRUE(contains(r.out, "Writing: 100% (7000/7000 bytes)\n")) << "plain progress lines off a terminal";
    EXPECT_FALSE(contains(r.out, "Downloading block")) << "the flasher's own lines only with --verbose";
    std::string trace = readText(folder / "trace.txt");
    EXPECT_TRUE(contains(trace, "\"DFU_DNLOAD mass-erase\""));
    EXPECT_TRUE(contains(trace, "dev1 0483:df11 ctrl 21 01 0005 0000 len=856 -> 856")) << "the last of four blocks";
}

// A boot loader left on the bus is written directly, and its model decides which image is used.
// Exit code 2 marks an image choice that cannot be made, and 4 marks a package with no image for
// the named model. Either failure prints exactly one line to stderr and sends no download.
TEST_F(VokaPackFlash, ABootLoaderLeftOnTheBusIsRecovered) {
    struct Case {
        const char* name;
        std::vector<std::string> images;
        std::vector<std::string> options;
        int status;
        bool cptWritten;
    } cases[] = {
        {"a single-image package needs no model", {"CPT"}, {}, 0, true},
        {"the model picks the image", {"CPT", "FO"}, {"--model", "CPT"}, 0, true},
        {"two images and no model", {"CPT", "FO"}, {}, 2, false},
        {"no image for the model", {"FO"}, {"--model", "CPT"}, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's dump, so a failing case cannot pass on an earlier case's
        // flash.
        fs::remove(folder / "flash.bin");
        std::vector<std::string> arguments = {"flash", package(c.images)};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        ToolRun r = run(arguments, "bootloader returns=cpt " + dump() + "\n");
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.cptWritten) {
            EXPECT_TRUE(flashHolds(cptImage));
            EXPECT_TRUE(contains(r.out, "The CPT tiller runs again at port 1-1 (")) << r.out;
            EXPECT_TRUE(contains(r.out, "Writing the boot loader at port 1-1, serial 205C36A1524B directly.\n")) << r.out;
        } else {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_FALSE(contains(readText(folder / "trace.txt"), "DFU_DNLOAD")) << "nothing written";
        }
        // Each case reads only its own trace, so the "nothing written" check cannot see an earlier
        // case's downloads.
        fs::remove(folder / "trace.txt");
    }
}

TEST_F(VokaPackFlash, ARawImageAndTheSerialFilter) {
    std::string scenario = "bootloader serial=AAA " + dump() + "\n";
    // With serial BBB nothing on the bus matches: exit code 3, and every boot loader found is
    // listed. The same scenario with serial AAA then succeeds.
    ToolRun r = run({"flash", path("cpt.bin"), "--serial", "BBB"}, scenario);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "voka-pack: no boot loader with serial number BBB; nothing is written. On the bus:\n"
                     "  boot loader at port 1-1, serial AAA\n");
    r = run({"flash", path("cpt.bin"), "--serial", "AAA"}, scenario);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(flashHolds(cptImage));
    EXPECT_TRUE(contains(r.out, "The boot loader's model is not known (a raw image without --model): nothing was "
                                "waited for; check that the tiller runs again.\n"))
        << r.out;
}

// The read-back is the default; --no-verify skips it and --verify is kept for scripts.
TEST_F(VokaPackFlash, TheReadBackIsTheDefault) {
    std::string file = package();
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool readBack;
    } cases[] = {
        {"by default", {}, true},
        {"--verify, as before", {"--verify"}, true},
        {"--no-verify", {"--no-verify"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(folder / "trace.txt");
        std::vector<std::string> arguments = {"flash", file};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        ToolRun r = run(arguments, "tiller cpt " + dump() + "\n");
        EXPECT_EQ(r.status, 0) << r.err;
        // DFU_UPLOAD in the trace is the read-back. It must appear exactly when the case expects a
        // verify, and so must the "Verified 9000 bytes." line.
        EXPECT_EQ(contains(readText(folder / "trace.txt"), "DFU_UPLOAD"), c.readBack);
        EXPECT_EQ(contains(r.out, "Verified 9000 bytes.\n"), c.readBack) << r.out;
    }
    // Read-out protection: one line, and the update goes on.
    fs::remove(folder / "trace.txt");
    // A read-protected boot loader cannot be read back. The tool prints one line about it and
    // still exits 0 with the image written.
    ToolRun r = run({"flash", file, "--model", "CPT"}, "bootloader read_protected=1 returns=cpt " + dump() + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "The boot loader does not allow the flash to be read back (read-out protection); the "
                                "written image was not compared.\n"))
        << r.out;
    EXPECT_TRUE(flashHolds(cptImage));
}

// The read-back must happen while the device is still in its boot loader: the first DFU_UPLOAD
// comes before the first zero-length download. The last zero-length download only has to be
// present.
TEST_F(VokaPackFlash, VerifyPassesOrStopsBeforeTheDeviceRestarts) {
    std::string file = package();
    ToolRun r = run({"flash", file, "--verify"}, "tiller cpt " + dump() + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Verified 9000 bytes.\n"));
    std::string trace = readText(folder / "trace.txt");
    size_t upload = trace.find("DFU_UPLOAD");
    size_t end = trace.rfind("\"DFU_DNLOAD zero-length\"");
    ASSERT_NE(upload, std::string::npos);
    EXPECT_LT(upload, trace.find("\"DFU_DNLOAD zero-length\"")) << "read back before the end of the download";
    EXPECT_NE(end, std::string::npos);

    // Sectors the mass erase leaves alone (type e: readable and writable, not
    // erasable) keep their zeros: the written image reads back wrong.
    fs::remove(folder / "trace.txt");
    // The layout marks its 128 sectors as not erasable, so the mass erase keeps their zeros and
    // the read-back differs at the first address. Exit code 6 is a failed verify. No zero-length
    // download is sent, so the device is not let go.
    r = run({"flash", file, "--verify", "--model", "CPT"},
            "bootloader layout=\"@Internal Flash  /0x08000000/128*0002Ke\" flash_fill=0x00 " + dump() + "\n");
    EXPECT_EQ(r.status, 6);
    EXPECT_TRUE(contains(r.err, "voka-pack: verify failed: the flash differs from the image at 0x08000000")) << r.err;
    EXPECT_FALSE(contains(readText(folder / "trace.txt"), "\"DFU_DNLOAD zero-length\""))
        << "the device stays in its boot loader";
}

// Exit codes by cause: 3 when no matching device is on the bus, 5 when the download fails or the
// boot loader does not leave DFU mode, and 2 for a model (XY) that is not in the package.
TEST_F(VokaPackFlash, NoDeviceAndAFailedDownloadHaveTheirOwnExitCodes) {
    std::string file = package();
    ToolRun r = run({"flash", file}, "");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "voka-pack: no tiller and no boot loader is connected\n");
    r = run({"flash", file, "--model", "FO"}, "tiller cpt\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "voka-pack: no FO tiller and no boot loader is connected\n");
    r = run({"flash", file, "--model", "CPT"}, "bootloader after_write_state=10\n");
    EXPECT_EQ(r.status, 5);
    EXPECT_TRUE(contains(r.err, "voka-pack: the download failed; the device stays in its boot loader")) << r.err;
    r = run({"flash", file, "--model", "XY"}, "tiller cpt\n");
    EXPECT_EQ(r.status, 2);
    // Written, but it stays in DFU mode after the leave request (manifestation tolerant).
    r = run({"flash", file, "--model", "CPT"}, "bootloader attributes=0x0F\n");
    EXPECT_EQ(r.status, 5) << "a boot loader that was not let go is no success";
    EXPECT_TRUE(contains(r.err, "voka-pack: the image was written, but the boot loader did not leave DFU mode: it "
                                "reports state dfuIDLE after the leave request. The tiller may still be in its boot "
                                "loader. Unplug it and plug it in; if it does not start, run the same command again\n"))
        << r.err;
}

// Any STM32 board in DFU mode has the boot loader's IDs: the tool writes one
// directly only when nothing else could be meant, or when the user names it.
TEST_F(VokaPackFlash, ABootLoaderIsWrittenDirectlyOnlyWhenItCannotBeAnotherBoard) {
    // Listed first in every scenario, so it is slot 1 in the trace. Port 5 and the 0xA5 fill keep
    // it apart from the tiller's own device.
    const std::string foreign = "bootloader serial=FOREIGN1 port=5 flash_fill=0xA5\n";
    struct Case {
        const char* name;
        std::string scenario;
        std::vector<std::string> options;
        int status;
        const char* said;       // on standard error, or on standard output when it succeeds
        bool tillersWritten;    // the flash dump (the tiller's or the named boot loader's) holds the image
    } cases[] = {
        {"a tiller beside a foreign boot loader is switched", foreign + "tiller cpt port=2 " + dump() + "\n", {}, 0,
         "Switching the CPT tiller into its boot loader...\n", true},
        {"two boot loaders are listed", foreign + "bootloader serial=OURS1 port=3 " + dump() + "\n", {}, 3,
         "voka-pack: boot loaders are on the bus, and any STM32 board can be one; nothing is written. Name the "
         "tiller's with --serial S or --port BUS-PORTS:\n",
         false},
        {"a boot loader beside a tiller of another model is listed",
         foreign + "tiller fo port=2\n", {}, 3, "  boot loader at port 1-5, serial FOREIGN1\n", false},
        {"--port names one", foreign + "bootloader serial=OURS1 port=3 returns=cpt " + dump() + "\n", {"--port", "1-3"}, 0,
         "Writing the boot loader at port 1-3, serial OURS1 directly.\n", true},
        {"--serial names one", foreign + "bootloader serial=OURS1 port=3 returns=cpt " + dump() + "\n", {"--serial", "OURS1"},
         0, "Writing the boot loader at port 1-3, serial OURS1 directly.\n", true},
        {"--port names none", foreign, {"--port", "1-3"}, 3,
         "voka-pack: no tiller and no boot loader at port 1-3; nothing is written. On the bus:\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(folder / "flash.bin");
        fs::remove(folder / "trace.txt");
        std::vector<std::string> arguments = {"flash", path("cpt.bin"), "--model", "CPT"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        ToolRun r = run(arguments, c.scenario);
        EXPECT_EQ(r.status, c.status) << r.err;
        // A success is checked on stdout and a refusal on stderr, each against the line the case
        // names.
        EXPECT_TRUE(contains(c.status == 0 ? r.out : r.err, c.said)) << r.out << r.err;
        // Whenever the tool refuses with two boot loaders present, the listing must name both, the
        // foreign one included.
        if (c.status != 0 && contains(c.scenario, "serial=OURS1")) {
            EXPECT_TRUE(contains(r.err, "  boot loader at port 1-3, serial OURS1\n")) << "every one is listed";
            EXPECT_TRUE(contains(r.err, "  boot loader at port 1-5, serial FOREIGN1\n"));
        }
        EXPECT_EQ(flashHolds(cptImage), c.tillersWritten);
        std::string trace = readText(folder / "trace.txt");
        // The foreign board is slot 1: not one DFU request reached it.
        EXPECT_FALSE(contains(trace, "dev1 0483:df11 ctrl 21 ")) << trace;
        EXPECT_FALSE(contains(trace, "dev1 0483:df11 ctrl a1 ")) << trace;
    }
}

// A firmware update never guesses which tiller it writes: with two of the
// image's model running, only the one --port names is switched.
TEST_F(VokaPackFlash, TwoTillersOfTheModelAreSwitchedOnlyByPort) {
    // Two CPT tillers at ports 2 and 3, each with its own dump. Dump names follow the port, so the
    // checks below can tell which tiller was written.
    const std::string dumpAt2 = " flash_dump=" + path("flash2.bin"), dumpAt3 = " flash_dump=" + path("flash3.bin");
    const std::string twoCpt = "tiller cpt port=2" + dumpAt2 + "\ntiller cpt port=3" + dumpAt3 + "\n";
    const char* refused = "voka-pack: 2 CPT tillers are connected and an update must not guess which; nothing is "
                          "written. Name one with --port:\n"
                          "  CPT tiller at port 1-2\n"
                          "  CPT tiller at port 1-3\n";
    struct Case {
        const char* name;
        std::string scenario;
        std::vector<std::string> options;
        int status;
        const char* said;        // the whole standard error, or a line of standard output on success
        const char* writtenDump; // the dump that holds the image; nullptr: neither
    } cases[] = {
        {"two of the model, none named", twoCpt, {}, 3, refused, nullptr},
        {"the model named, still two", twoCpt, {"--model", "CPT"}, 3, refused, nullptr},
        {"listed by port as numbers", "tiller cpt port=10\ntiller cpt port=2\n", {}, 3,
         "voka-pack: 2 CPT tillers are connected and an update must not guess which; nothing is written. Name one "
         "with --port:\n  CPT tiller at port 1-2\n  CPT tiller at port 1-10\n",
         nullptr},
        {"--port names the second", twoCpt, {"--port", "1-3"}, 0,
         "Switching the CPT tiller at port 1-3 into its boot loader...\n", "flash3.bin"},
        {"--port names the first", twoCpt, {"--port", "1-2", "--model", "CPT"}, 0,
         "Switching the CPT tiller at port 1-2 into its boot loader...\n", "flash2.bin"},
        {"--port names a tiller of another model", twoCpt, {"--port", "1-2", "--model", "FO"}, 3,
         "voka-pack: the tiller at port 1-2 is a CPT tiller, not an FO one; nothing is written\n", nullptr},
        {"--port names nothing", twoCpt, {"--port", "1-4"}, 3,
         "voka-pack: no tiller and no boot loader at port 1-4; nothing is written. On the bus:\n"
         "  CPT tiller at port 1-2\n"
         "  CPT tiller at port 1-3\n",
         nullptr},
        {"one of the image's model beside two of another", twoCpt + "tiller fo port=4 flash_dump=" + path("flash4.bin"),
         {"--model", "FO"}, 0, "Switching the FO tiller into its boot loader...\n", "flash4.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes all dumps and the trace before each case, so only this run's writes are checked.
        for (const char* name : {"flash2.bin", "flash3.bin", "flash4.bin", "trace.txt"}) fs::remove(folder / name);
        std::vector<std::string> arguments = {"flash", package()};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        ToolRun r = run(arguments, c.scenario);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_TRUE(contains(r.out, c.said)) << r.out;
        } else {
            EXPECT_EQ(r.err, c.said);
        }
        std::string trace = readText(folder / "trace.txt");
        for (const char* dumpName : {"flash2.bin", "flash3.bin", "flash4.bin"}) {
            SCOPED_TRACE(dumpName);
            bool written = c.writtenDump && std::string(c.writtenDump) == dumpName;
            // flash4.bin belongs to the FO tiller and is compared with the FO image; the others
            // are compared with the CPT image.
            const std::vector<uint8_t>& image = std::string(dumpName) == "flash4.bin" ? foImage : cptImage;
            EXPECT_EQ(flashHoldsIn(dumpName, image), written);
        }
        // A refusal must come before any request: no tiller ID and no boot loader ID may appear in
        // the trace at all.
        if (!c.writtenDump) {
            EXPECT_FALSE(contains(trace, "99db:")) << "no tiller is sent anything: " << trace;
            EXPECT_FALSE(contains(trace, "0483:df11")) << "no boot loader came up";
        } else {
            // Slots count from 1 in plug order: only the named one was sent anything.
            int slot = std::string(c.writtenDump) == "flash2.bin" ? 1 : std::string(c.writtenDump) == "flash3.bin" ? 2 : 3;
            for (int other = 1; other <= 3; ++other) {
                if (other == slot) continue;
                EXPECT_FALSE(contains(trace, "dev" + std::to_string(other) + " ")) << trace;
            }
            // Class request 21 01 is a download to the named tiller's slot after it came back as a
            // boot loader, so the write went to the device the user named.
            EXPECT_TRUE(contains(trace, "dev" + std::to_string(slot) + " 0483:df11 ctrl 21 01")) << trace;
        }
    }
}

// A raw image carries no model: beside a CPT and an FO tiller the tool picks
// neither for it; --model names the one it is for.
TEST_F(VokaPackFlash, ARawImageBesideTillersOfBothModelsIsWrittenOnlyToTheNamedModel) {
    // A CPT tiller at port 2 and an FO tiller at port 3. The raw FO image carries no model, so
    // without --model the tool must refuse instead of guessing.
    const std::string scenario = "tiller cpt port=2 flash_dump=" + path("flash2.bin") + "\ntiller fo port=3 flash_dump=" +
                                 path("flash3.bin") + "\n";
    struct Case {
        const char* name;
        std::vector<std::string> options;
        int status;
        const char* writtenDump;  // nullptr: neither
    } cases[] = {
        {"no model named", {}, 3, nullptr},
        {"--model FO", {"--model", "FO"}, 0, "flash3.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* name : {"flash2.bin", "flash3.bin", "trace.txt"}) fs::remove(folder / name);
        std::vector<std::string> arguments = {"flash", path("fo.bin")};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        ToolRun r = run(arguments, scenario);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(flashHoldsIn("flash3.bin", foImage), c.writtenDump != nullptr);
        // Checked in both cases: the FO image never lands on the CPT tiller.
        EXPECT_FALSE(flashHoldsIn("flash2.bin", foImage)) << "the FO image never goes to the CPT tiller";
        if (c.writtenDump) continue;
        EXPECT_EQ(r.err, "voka-pack: a raw image carries no model, and CPT and FO tillers are connected; nothing is "
                         "written. Name its model with --model, or the tiller with --port:\n"
                         "  CPT tiller at port 1-2\n"
                         "  FO tiller at port 1-3\n");
        std::string trace = readText(folder / "trace.txt");
        EXPECT_FALSE(contains(trace, "99db:")) << "no tiller is sent anything: " << trace;
    }
}

// Where the system reports no positions, the refusal lists bus and address,
// and --port takes one of those to name the tiller.
TEST_F(VokaPackFlash, WithoutPositionsATillerIsNamedByBusAndAddress) {
    // no_ports makes the simulator report no positions, so the refusal lists each tiller by bus
    // and address.
    const std::string scenario = "no_ports\ntiller cpt flash_dump=" + path("flash1.bin") + "\ntiller cpt flash_dump=" +
                                 path("flash2.bin") + "\n";
    std::string file = package();
    ToolRun r = run({"flash", file}, scenario);
    EXPECT_EQ(r.status, 3);
    const std::string listed = "  CPT tiller at bus/address ";
    // The second search starts just past the first match, so it finds the second listed tiller; a
    // missing second entry fails the test here.
    size_t first = r.err.find(listed), second = r.err.find(listed, first + 1);
    ASSERT_NE(second, std::string::npos) << r.err;
    EXPECT_TRUE(contains(r.err, "Name one with --port")) << r.err;
    size_t start = second + listed.size();
    // The identity is the text after the listing prefix up to the next space, which is the
    // bus/address value that is passed back through --port.
    std::string identity = r.err.substr(start, r.err.find(' ', start) - start);
    EXPECT_TRUE(contains(r.err, listed + identity + " (no port reported)\n")) << r.err;
    EXPECT_FALSE(flashHoldsIn("flash1.bin", cptImage) || flashHoldsIn("flash2.bin", cptImage)) << "nothing written";

    fs::remove(folder / "trace.txt");
    r = run({"flash", file, "--port", identity}, scenario);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(flashHoldsIn("flash2.bin", cptImage)) << "the second one listed";
    EXPECT_FALSE(flashHoldsIn("flash1.bin", cptImage));
    // The second listed tiller is slot 2, so no trace line may name slot 1.
    EXPECT_FALSE(contains(readText(folder / "trace.txt"), "dev1 ")) << "the other one is sent nothing";
}

// A CPT tiller runs and an FO tiller is stuck in its boot loader: the model
// of a boot loader written directly never comes from the tiller beside it.
TEST_F(VokaPackFlash, ADirectWriteTakesItsModelOnlyFromTheUserOrTheOnlyImage) {
    // A running CPT tiller (slot 1) and a stuck boot loader at port 3 that comes back as FO. The
    // tiller beside the boot loader must not decide the boot loader's model.
    const std::string scenario = "tiller cpt port=2\nbootloader serial=STUCK1 port=3 returns=fo " + dump() + "\n";
    struct Case {
        const char* name;
        std::vector<std::string> images;
        std::vector<std::string> options;
        int status;
        const std::vector<uint8_t>* written;  // nullptr: nothing is written
    } cases[] = {
        {"two images and no model", {"CPT", "FO"}, {"--serial", "STUCK1"}, 2, nullptr},
        {"named by port, no model", {"CPT", "FO"}, {"--port", "1-3"}, 2, nullptr},
        {"the model the user names", {"CPT", "FO"}, {"--serial", "STUCK1", "--model", "FO"}, 0, &foImage},
        {"a package of one image", {"FO"}, {"--serial", "STUCK1"}, 0, &foImage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(folder / "flash.bin");
        fs::remove(folder / "trace.txt");
        std::vector<std::string> arguments = {"flash", package(c.images)};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        ToolRun r = run(arguments, scenario);
        EXPECT_EQ(r.status, c.status) << r.err;
        std::string trace = readText(folder / "trace.txt");
        // Checked in every case: the running tiller receives no request at all.
        EXPECT_FALSE(contains(trace, "dev1 99db:")) << "the running tiller is not touched";
        if (c.written) {
            EXPECT_TRUE(flashHolds(*c.written));
            EXPECT_TRUE(contains(r.out, "Writing the boot loader at port 1-3, serial STUCK1 directly.\n")) << r.out;
        } else {
            // With two images and only a serial or a port, the tool exits 2 and asks for --model.
            // The package path is part of the message, so the whole line is compared.
            EXPECT_EQ(r.err, "voka-pack: " + path("t.voka") +
                                 " holds several images and a boot loader is written directly: say which "
                                 "with --model CPT or --model FO; nothing is written\n");
            EXPECT_FALSE(contains(trace, "DFU_DNLOAD")) << "nothing written";
        }
    }
}

// Each functional descriptor variant (missing, short or foreign) leaves the transfer size unknown.
// The tool exits 5 before any erase, so the trace has no DFU_DNLOAD.
TEST_F(VokaPackFlash, AFunctionalDescriptorThatCannotBeTrustedEndsWithExit5) {
    for (const char* functional : {"missing", "short", "foreign"}) {
        SCOPED_TRACE(functional);
        fs::remove(folder / "trace.txt");
        ToolRun r = run({"flash", path("cpt.bin")}, std::string("bootloader functional=") + functional + "\n");
        EXPECT_EQ(r.status, 5);
        EXPECT_TRUE(contains(r.err, "voka-pack: The boot loader's DFU functional descriptor is missing, short or not "
                                    "of type 0x21: its transfer size is unknown, so nothing is written."))
            << r.err;
        EXPECT_FALSE(contains(readText(folder / "trace.txt"), "DFU_DNLOAD")) << "neither erased nor written";
    }
}

// Only checks that the flash help text mentions --port and its BUS-PORTS argument.
TEST_F(VokaPackFlash, HelpNamesThePortOption) {
    ToolRun r = run({"flash", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "--port")) << r.out;
    EXPECT_TRUE(contains(r.out, "BUS-PORTS")) << r.out;
}
