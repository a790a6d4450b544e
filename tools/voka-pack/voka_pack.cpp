// voka-pack: makes, seals, inspects and unpacks ".voka" firmware files.
#include "firmware/firmware_envelope.h"
#include "firmware/firmware_key.h"
#include "firmware/firmware_package.h"
#include "firmware/package_kind.h"
#include "platform/cipher/aes_gcm.h"
#include "tools/voka-pack/flash_command.h"
#include "tools/voka-pack/package_writer.h"
#include "tools/voka-pack/tool_files.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

// The format version written into every package this tool creates.
constexpr std::uint32_t packageFormatVersion = 1;
// With flash's 3 to 7, these make the tool's exit codes: 1 for a failure and 2 for a bad command
// line.
constexpr int failed = 1;
constexpr int usageError = 2;

// Prefixes the tool's name and returns failed, so a run function can end with return fail(...).
int fail(const std::string& message) {
    std::fprintf(stderr, "voka-pack: %s\n", message.c_str());
    return failed;
}

// Names and versions are raw bytes; show anything unprintable as \xNN so a
// line stays one line.
std::string printableText(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        // The quote and backslash are escaped as well, so a name cannot close the quotes it is
        // printed in or pass for an escape. A newline byte becomes \x0A.
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += char(c);
        }
    }
    return out;
}

// The key for sealing or opening: --key when given, else the built-in one.
bool chooseKey(const std::string& keyText, std::vector<std::uint8_t>& key, std::string& error) {
    // An empty --key selects the built-in key, which is still checked for the 32 bytes sealing and
    // opening expect.
    if (keyText.empty()) {
        key = firmwareKey;
        if (key.size() == 32)
            return true;
        error = "the built-in key is unusable";
        return false;
    }
    if (parseKeyText(keyText, key))
        return true;
    error = "--key needs exactly 64 hexadecimal characters";
    return false;
}

// NAME=VERSION:FILE; the file part may itself hold ':' or '='.
bool parseImageArgument(const std::string& argument, FirmwareImage& image, std::string& file) {
    // The first '=' ends the name and the first ':' after it ends the version. So
    // "CPT=1.2:C:/fw.bin" gives name CPT, version 1.2 and file C:/fw.bin. An empty version passes;
    // an empty name or file does not.
    std::size_t equals = argument.find('=');
    if (equals == std::string::npos)
        return false;
    std::size_t colon = argument.find(':', equals + 1);
    if (colon == std::string::npos)
        return false;
    image.name = argument.substr(0, equals);
    image.version = argument.substr(equals + 1, colon - equals - 1);
    file = argument.substr(colon + 1);
    return !image.name.empty() && !file.empty();
}

int runCreate(const std::string& outPath, const std::vector<std::string>& arguments) {
    std::vector<FirmwareImage> images;
    // Names seen so far, to refuse a repeated image name before its file is read.
    std::set<std::string> names;
    for (const std::string& argument : arguments) {
        FirmwareImage image;
        std::string file, error;
        if (!parseImageArgument(argument, image, file))
            return fail("\"" + argument + "\" is not NAME=VERSION:FILE with a name and a file");
        // The reader returns the first of two equal names; a second is a mistake.
        if (!names.insert(image.name).second)
            return fail("image name \"" + printableText(image.name) + "\" is given twice");
        // Files are read argument by argument, so the first bad argument stops before later files
        // are touched.
        if (!readWholeFile(file, image.data, &error))
            return fail(error);
        images.push_back(std::move(image));
    }
    std::vector<std::uint8_t> package;
    std::string error;
    if (!buildFirmwarePackage(packageFormatVersion, images, package, &error))
        return fail(error);
    // The new bytes are parsed back with the package reader before writing, so a package that does
    // not read never replaces OUT.
    if (!readFirmwarePackageBytes(package, &error).ok)
        return fail("the package built does not read back: " + error);
    if (!writeFileAtomically(outPath, package, &error))
        return fail(error);
    return 0;
}

int runSeal(const std::string& inPath, const std::string& outPath, const std::string& keyText, unsigned nonceLength) {
    // nonce is sized here, 12 bytes unless --nonce-length says otherwise, and filled by
    // randomBytes below.
    std::vector<std::uint8_t> key, package, nonce(nonceLength), envelope;
    std::string error;
    if (!chooseKey(keyText, key, error))
        return fail(error);
    if (!readWholeFile(inPath, package, &error))
        return fail(error);
    // The kind is checked before parsing, so a sealed input gets this message instead of a parse
    // error.
    if (firmwareFileKindOf(package) == FirmwareFileKind::sealedPackage)
        return fail(inPath + " is already sealed");
    if (!readFirmwarePackageBytes(package, &error).ok)
        return fail(inPath + " is not a valid plain package: " + error);
    // Each seal takes fresh random bytes; if the random source fails, nothing is encrypted or
    // written.
    if (!randomBytes(nonce))
        return fail("no random nonce could be made");
    if (!sealFirmwarePackage(package, key, nonce, envelope, &error))
        return fail(error);
    // The envelope is opened again with the same key before writing, so a file that would not open
    // never reaches OUT.
    if (!readFirmwareEnvelopeBytes(envelope, key, &error).ok)
        return fail("the sealed file does not open again: " + error);
    if (!writeFileAtomically(outPath, envelope, &error))
        return fail(error);
    return 0;
}

// Only the file's kind is looked at here. A raw image, or any kind not listed in the switch, shows
// "unknown".
const char* sealedState(const std::string& path) {
    switch (firmwareFileKindAt(path)) {
    case FirmwareFileKind::sealedPackage: return "yes";
    case FirmwareFileKind::plainPackage: return "no";
    case FirmwareFileKind::raw: break;
    }
    return "unknown";
}

int runInfo(const std::string& path, const std::string& keyText) {
    std::vector<std::uint8_t> key;
    std::string error;
    if (!chooseKey(keyText, key, error))
        return fail(error);
    // Printed before the read, so these two lines appear even for a file that does not open. The
    // reader's error then goes to stdout, and the exit code is 1.
    std::printf("file: %s\nsealed: %s\n", path.c_str(), sealedState(path));
    FirmwarePackage package = readFirmwareFile(path, key, &error);
    if (!package.ok) {
        std::printf("%s\n", error.c_str());
        return failed;
    }
    // After a successful read, each image gets one line with its name and version escaped and its
    // CRC-32 computed from its bytes, followed by a final "OK".
    std::printf("format version: %u\nimages: %zu\n", package.formatVersion, package.images.size());
    for (const FirmwareImage& image : package.images)
        std::printf("image \"%s\": version \"%s\", %zu bytes, CRC-32 0x%08X\n", printableText(image.name).c_str(),
                    printableText(image.version).c_str(), image.data.size(), firmwareCrc32(image.data));
    std::printf("OK\n");
    return 0;
}

int runExtract(const std::string& path, const std::string& name, const std::string& outPath, const std::string& keyText) {
    std::vector<std::uint8_t> key;
    std::string error;
    if (!chooseKey(keyText, key, error))
        return fail(error);
    FirmwarePackage package = readFirmwareFile(path, key, &error);
    if (!package.ok)
        return fail(path + ": " + error);
    // A name that is not in the package fails without writing OUT.
    const FirmwareImage* image = findFirmwareImage(package, name);
    if (!image)
        return fail(path + " has no image named \"" + printableText(name) + "\"");
    if (!writeFileAtomically(outPath, image->data, &error))
        return fail(error);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"Makes, seals, inspects and unpacks VOKA firmware files (.voka)."};
    app.name("voka-pack");
    // Exactly one subcommand must be given; none, or more than one, is a parse error that exits
    // with 2.
    app.require_subcommand(1);
    // The same options on every system: "/path" is a file, never a "/option".
    app.allow_windows_style_options(false);

    // One set of variables serves every subcommand; only the parsed subcommand's run function
    // reads them. For example, outPath is the OUT of create, seal or extract.
    std::string outPath, inPath, path, name, keyText;
    std::vector<std::string> imageArguments;
    // The default nonce length; --nonce-length accepts 1 to 128 and shows this value in its help.
    unsigned nonceLength = 12;
    const char* keyHelp = "AES-256 key as 64 hexadecimal characters (default: the built-in key)";

    CLI::App* create = app.add_subcommand("create", "Write a plain package (format version 1).");
    create->add_option("OUT", outPath, "package file to write")->required();
    create->add_option("IMAGE", imageArguments, "NAME=VERSION:FILE, one per image, e.g. CPT=1.2.0.8:cpt.bin")
        ->required();

    CLI::App* seal = app.add_subcommand("seal", "Wrap a plain package in an encrypted VOKE envelope.");
    seal->add_option("IN", inPath, "plain package to seal")->required();
    seal->add_option("OUT", outPath, "sealed file to write")->required();
    seal->add_option("--key", keyText, keyHelp);
    seal->add_option("--nonce-length", nonceLength, "bytes of fresh random nonce")
        ->check(CLI::Range(1u, 128u))
        ->capture_default_str();

    CLI::App* info = app.add_subcommand("info", "Show what a .voka file holds and whether it reads.");
    info->add_option("FILE", path, "plain or sealed package")->required();
    info->add_option("--key", keyText, keyHelp);

    CLI::App* extract = app.add_subcommand("extract", "Write the bytes of one image.");
    extract->add_option("FILE", path, "plain or sealed package")->required();
    extract->add_option("NAME", name, "image name, e.g. CPT (case-sensitive)")->required();
    extract->add_option("OUT", outPath, "file to write the image to")->required();
    extract->add_option("--key", keyText, keyHelp);

    FlashOptions flashOptions;
    CLI::App* flash = app.add_subcommand("flash", "Write the image for a tiller through its boot loader.");
    flash->add_option("FILE", flashOptions.path, "a .voka package (plain or sealed) or a raw image")->required();
    // IsMember limits --model to the two names; when it is omitted, the model stays empty.
    flash->add_option("--model", flashOptions.model, "CPT or FO (default: the connected tiller's when it is switched; a boot loader written directly "
                      "takes it only from here or from a package of one image)")
        ->check(CLI::IsMember({"CPT", "FO"}));
    flash->add_option("--serial", flashOptions.serial, "only the boot loader with this USB serial number");
    flash->add_option("--port", flashOptions.port,
                      "only the tiller or boot loader at this USB position, BUS-PORTS as in 1-2.3 (a tiller where "
                      "no position is reported: BUS@ADDRESS); needed when several tillers of the model or several "
                      "boot loaders are there, which are then listed");
    // Both flags are parsed, but only --no-verify decides: verify stays on unless --no-verify is
    // given, even together with --verify.
    bool noVerify = false, verifyAsked = false;
    flash->add_flag("--no-verify", noVerify, "do not read the flash back and compare it before the device restarts");
    // The read-back is the default now; scripts that ask for it keep working.
    flash->add_flag("--verify", verifyAsked, "the default: read the flash back and compare it before the device restarts");
    flash->add_flag("-v,--verbose", flashOptions.verbose, "show the flasher's own progress lines");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // A request for help arrives as a parse error with exit code 0; app.exit prints the help
        // and returns that code. Any other parse error prints one line on stderr and exits 2.
        if (e.get_exit_code() == 0)
            return app.exit(e);
        std::fprintf(stderr, "voka-pack: %s (see voka-pack --help)\n", e.what());
        return usageError;
    }

    // An exception from a run function, such as a failed allocation, still ends as a voka-pack
    // message with exit code 1.
    try {
        if (create->parsed())
            return runCreate(outPath, imageArguments);
        if (seal->parsed())
            return runSeal(inPath, outPath, keyText, nonceLength);
        if (info->parsed())
            return runInfo(path, keyText);
        if (flash->parsed()) {
            flashOptions.verify = !noVerify;
            return runFlash(flashOptions);
        }
        // With exactly one subcommand required and the other four checked above, only extract is
        // left.
        return runExtract(path, name, outPath, keyText);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}
