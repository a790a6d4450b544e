// Runs the real voka-pack executable and checks what it writes with the readers.
#include "firmware_test_support.h"

#include "firmware/firmware_envelope.h"
#include "firmware/firmware_key.h"
#include "testing/process/virtual_bus_env.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <csignal>
#include <thread>
#include <fcntl.h>

namespace {

struct ToolRun {
    int status = -1;  // exit status, -1 when it did not exit normally
    std::string out, err;
};

const char* const otherKeyText = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class VokaPack : public ScratchFolder {
protected:
    ToolRun run(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), VOKA_PACK_PATH);
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::string outPath = (folder / ".stdout").string(), errPath = (folder / ".stderr").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ToolRun result;
        pid_t child = 0;
        // On the virtual bus with nothing on it: a command that reaches for
        // USB finds no device, real or emulated.
        std::vector<std::string> environment = virtualBusEnvironment("");
        int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(),
                                  environmentPointers(environment).data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0);
        if (spawned != 0)
            return result;
        // A tool that hangs fails the test instead of stopping the suite.
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        pid_t ended = 0;
        while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (ended == 0) {
            ADD_FAILURE() << "voka-pack did not end within 20 s";
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        Bytes out = readFile(outPath), err = readFile(errPath);
        result.out.assign(out.begin(), out.end());
        result.err.assign(err.begin(), err.end());
        std::filesystem::remove(outPath);
        std::filesystem::remove(errPath);
        return result;
    }

    // The files in the scratch folder, to show that a failed command leaves none behind.
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    static void expectOneLineError(const ToolRun& run) {
        EXPECT_NE(run.status, 0);
        EXPECT_TRUE(run.out.empty()) << run.out;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.err.rfind("voka-pack: ", 0), 0u) << run.err;
    }

    void writeImages() {
        cptImage = Bytes(70000);
        for (std::size_t i = 0; i < cptImage.size(); ++i)
            cptImage[i] = std::uint8_t(i * 31 + (i >> 8));
        writeFile("cpt.bin", cptImage);
        writeFile("fo.bin", foData);
        writeFile("empty.bin", {});
    }

    Bytes cptImage;
};

TEST_F(VokaPack, CreateSealInfoExtractRoundTrip) {
    writeImages();
    ToolRun create = run({"create", path("plain.voka"), "CPT=1.2.0.8:" + path("cpt.bin"), "FO=1.0:" + path("fo.bin"),
                      "X=:" + path("empty.bin")});
    ASSERT_EQ(create.status, 0) << create.err;
    ToolRun seal = run({"seal", path("plain.voka"), path("sealed.voka")});
    ASSERT_EQ(seal.status, 0) << seal.err;

    // The readers the application uses see exactly the images given.
    for (const char* name : {"plain.voka", "sealed.voka"}) {
        SCOPED_TRACE(name);
        std::string error;
        FirmwarePackage package = readFirmwareFile(path(name), firmwareKey, &error);
        ASSERT_TRUE(package.ok) << error;
        EXPECT_EQ(package.formatVersion, 1u);
        ASSERT_EQ(package.images.size(), 3u);
        EXPECT_EQ(package.images[0].name, "CPT");
        EXPECT_EQ(package.images[0].version, "1.2.0.8");
        EXPECT_EQ(package.images[0].data, cptImage);
        EXPECT_EQ(package.images[1].data, foData);
        EXPECT_EQ(package.images[2].version, "");
        EXPECT_TRUE(package.images[2].data.empty());
    }
    Bytes sealedBytes = readFile(path("sealed.voka"));
    ASSERT_GE(sealedBytes.size(), 24u);
    EXPECT_EQ(std::string(sealedBytes.begin(), sealedBytes.begin() + 4), "VOKE");
    EXPECT_EQ(sealedBytes[12], 12);  // default nonce length

    ToolRun plainInfo = run({"info", path("plain.voka")});
    EXPECT_EQ(plainInfo.status, 0) << plainInfo.err;
    EXPECT_NE(plainInfo.out.find("sealed: no\n"), std::string::npos) << plainInfo.out;
    ToolRun sealedInfo = run({"info", path("sealed.voka")});
    EXPECT_EQ(sealedInfo.status, 0) << sealedInfo.err;
    EXPECT_NE(sealedInfo.out.find("sealed: yes\n"), std::string::npos) << sealedInfo.out;
    for (const ToolRun* info : {&plainInfo, &sealedInfo}) {
        EXPECT_NE(info->out.find("format version: 1\n"), std::string::npos) << info->out;
        EXPECT_NE(info->out.find("image \"FO\": version \"1.0\", 5 bytes, CRC-32 0x3610A686\n"), std::string::npos)
            << info->out;
        EXPECT_NE(info->out.find("image \"X\": version \"\", 0 bytes, CRC-32 0x00000000\n"), std::string::npos)
            << info->out;
        EXPECT_TRUE(info->out.ends_with("\nOK\n")) << info->out;
    }

    for (const char* name : {"plain.voka", "sealed.voka"}) {
        SCOPED_TRACE(name);
        ToolRun extract = run({"extract", path(name), "CPT", path("out.bin")});
        ASSERT_EQ(extract.status, 0) << extract.err;
        EXPECT_EQ(readFile(path("out.bin")), cptImage);
    }
}

TEST_F(VokaPack, SealWithOwnKeyAndNonceLength) {
    writeImages();
    ASSERT_EQ(run({"create", path("plain.voka"), "FO=2.0:" + path("fo.bin")}).status, 0);
    ToolRun seal = run({"seal", path("plain.voka"), path("sealed.voka"), "--key", otherKeyText, "--nonce-length", "16"});
    ASSERT_EQ(seal.status, 0) << seal.err;
    EXPECT_EQ(readFile(path("sealed.voka"))[12], 16);

    std::string error;
    FirmwarePackage package = readFirmwareFile(path("sealed.voka"), fromHex(otherKeyText), &error);
    ASSERT_TRUE(package.ok) << error;
    EXPECT_EQ(package.images.at(0).data, foData);

    // The built-in key cannot open it; info says why and fails.
    ToolRun info = run({"info", path("sealed.voka")});
    EXPECT_EQ(info.status, 1);
    EXPECT_TRUE(info.out.ends_with("\nBCryptDecrypt failed\n")) << info.out;
    ToolRun withKey = run({"info", path("sealed.voka"), "--key", otherKeyText});
    EXPECT_EQ(withKey.status, 0) << withKey.out;

    // Two seals of the same package use fresh nonces.
    ASSERT_EQ(run({"seal", path("plain.voka"), path("again.voka")}).status, 0);
    ASSERT_EQ(run({"seal", path("plain.voka"), path("again2.voka")}).status, 0);
    EXPECT_NE(readFile(path("again.voka")), readFile(path("again2.voka")));
}

// A failing command says so on one line, exits non-zero and writes nothing: an
// existing output file keeps its old bytes and no temporary file stays behind.
TEST_F(VokaPack, FailuresLeaveNothingWritten) {
    writeImages();
    ASSERT_EQ(run({"create", path("plain.voka"), "CPT=1:" + path("cpt.bin")}).status, 0);
    ASSERT_EQ(run({"seal", path("plain.voka"), path("sealed.voka")}).status, 0);
    Bytes corrupt = readFile(path("plain.voka"));
    corrupt[30] ^= 1;
    writeFile("corrupt.voka", corrupt);
    const Bytes oldBytes = {'o', 'l', 'd'};
    writeFile("out.bin", oldBytes);
    const std::vector<std::string> before = listing();

    struct Case {
        const char* what;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"create: missing image file", {"create", path("out.bin"), "CPT=1:" + path("missing.bin")}},
        {"create: image without version separator", {"create", path("out.bin"), "CPT" + path("cpt.bin")}},
        {"create: empty name", {"create", path("out.bin"), "=1:" + path("cpt.bin")}},
        {"create: name given twice", {"create", path("out.bin"), "FO=1:" + path("fo.bin"), "FO=2:" + path("fo.bin")}},
        {"create: no image", {"create", path("out.bin")}},
        {"create: output folder missing", {"create", path("no/such/out.bin"), "FO=1:" + path("fo.bin")}},
        {"seal: corrupt package", {"seal", path("corrupt.voka"), path("out.bin")}},
        {"seal: already sealed", {"seal", path("sealed.voka"), path("out.bin")}},
        {"seal: short key", {"seal", path("plain.voka"), path("out.bin"), "--key", "00112233"}},
        {"seal: key with a non-hex digit",
         {"seal", path("plain.voka"), path("out.bin"), "--key", std::string(63, '0') + "g"}},
        {"seal: nonce length 0", {"seal", path("plain.voka"), path("out.bin"), "--nonce-length", "0"}},
        {"seal: nonce length 129", {"seal", path("plain.voka"), path("out.bin"), "--nonce-length", "129"}},
        {"extract: no such image", {"extract", path("sealed.voka"), "cpt", path("out.bin")}},
        {"extract: wrong key", {"extract", path("sealed.voka"), "CPT", path("out.bin"), "--key", otherKeyText}},
        {"extract: corrupt package", {"extract", path("corrupt.voka"), "CPT", path("out.bin")}},
        {"no command", {}},
        {"unknown command", {"frobnicate", path("plain.voka")}},
        {"unknown option", {"info", path("plain.voka"), "--verbose"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectOneLineError(run(c.arguments));
        EXPECT_EQ(readFile(path("out.bin")), oldBytes);
        EXPECT_EQ(listing(), before);
    }
}

TEST_F(VokaPack, InfoReportsTheReadersMessage) {
    struct Case {
        const char* what;
        Bytes bytes;
        const char* sealed;
        const char* message;
    };
    Bytes badCrc = packageHeader(1, 1);
    putRecord(badCrc, "CPT", "1", cptData, cptCrc ^ 1);
    const Case cases[] = {
        {"bad CRC", badCrc, "no", "CRC32 does not match for one of the firmwares."},
        {"unknown magic", fromHex("4142434400000000"), "unknown", "Неизвестная сигнатура файла."},
        {"short envelope", fromHex("564F4B450100000001000000"), "yes", "Ошибка чтения заголовка VOKE."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ToolRun info = run({"info", writeFile("file.voka", c.bytes)});
        EXPECT_EQ(info.status, 1);
        EXPECT_NE(info.out.find(std::string("sealed: ") + c.sealed + "\n"), std::string::npos) << info.out;
        EXPECT_TRUE(info.out.ends_with(std::string("\n") + c.message + "\n")) << info.out;
        EXPECT_EQ(info.out.find("OK\n"), std::string::npos) << info.out;
    }
}

// A named pipe given as any input is refused at once: nothing waits for a writer.
TEST_F(VokaPack, NamedPipeInputsAreRefusedWithoutBlocking) {
    writeImages();
    std::string fifo = makeFifo("pipe.voka");
    ToolRun info = run({"info", fifo});
    EXPECT_EQ(info.status, 1);
    EXPECT_NE(info.out.find("sealed: unknown\n"), std::string::npos) << info.out;
    EXPECT_TRUE(info.out.ends_with("\nНе удалось открыть файл.\n")) << info.out;

    const std::vector<std::string> before = listing();
    const std::vector<std::string> cases[] = {
        {"create", path("out.voka"), "CPT=1:" + fifo},
        {"seal", fifo, path("out.voka")},
        {"extract", fifo, "CPT", path("out.bin")},
    };
    for (const auto& arguments : cases) {
        SCOPED_TRACE(arguments[0]);
        ToolRun failed = run(arguments);
        expectOneLineError(failed);
        EXPECT_EQ(listing(), before);
    }
}

// The commands come from the tool's own list, so a new one is checked too.
TEST_F(VokaPack, HelpOnEveryCommand) {
    ToolRun top = run({"--help"});
    EXPECT_EQ(top.status, 0);
    EXPECT_NE(top.out.find("Usage:"), std::string::npos) << top.out;
    EXPECT_TRUE(top.err.empty()) << top.err;
    std::vector<std::string> commands;
    std::istringstream lines(top.out.substr(top.out.find("Subcommands:") + 1));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line) && !line.empty()) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        commands.push_back(command);
    }
    for (const char* expected : {"create", "seal", "info", "extract", "flash"})
        EXPECT_NE(std::find(commands.begin(), commands.end(), expected), commands.end()) << top.out;
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        ToolRun help = run({command, "--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_NE(help.out.find("Usage:"), std::string::npos) << help.out;
        EXPECT_TRUE(help.err.empty()) << help.err;
    }
}

} // namespace
