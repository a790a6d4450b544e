#pragma once
// The note an update leaves beside the settings while the tiller may be in
// its boot loader: which tiller it was, where it sat on the bus, what was
// being written. An update that did not finish can then be finished later
// from the page, on the same boot loader only.
#include <string>

// Its name, in the settings folder.
constexpr const char* UPDATE_RECORD_FILE_NAME = "VOKA-ZurozizAdudiv-update.ini";

struct UpdateRecord {
    std::string model;         // image name of the tiller: "CPT" or "FO"
    std::string busPosition;   // "BUS-PORTS" of the switched tiller; empty where none is known
    std::string packagePath;   // the file the image came from
    std::string imageVersion;  // empty for a raw image
    std::string serial;        // the boot loader's serial, once it was seen
};

// Written whole or not at all. False with a message on failure.
bool writeUpdateRecord(const std::string& path, const UpdateRecord& record, std::string* error);
// False when there is no record, or it names no model or one other than
// "CPT" or "FO"; *error says why, empty when there is none.
bool readUpdateRecord(const std::string& path, UpdateRecord* record, std::string* error);
// True when nothing is left at path.
bool removeUpdateRecord(const std::string& path);

// The boot loader is the one the record's tiller became: the same serial, or,
// when either side has no serial, the same bus position (a board there that
// could not be identified: the user confirms it before it is written).
bool updateRecordMatches(const UpdateRecord& record, const std::string& serial, const std::string& busPosition);
