#include "firmware/update_record.h"

#include "platform/regular_file.h"
#include "platform/replace_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace {

const char* const recordHeader = "[VOKA Firmware Update]";
// A record is a handful of short lines; anything bigger is not ours.
constexpr std::uint64_t maxRecordBytes = 64 * 1024;

struct Field {
    const char* key;
    std::string UpdateRecord::*value;
};
const Field fields[] = {
    {"Model", &UpdateRecord::model},
    {"BusPosition", &UpdateRecord::busPosition},
    {"Package", &UpdateRecord::packagePath},
    {"ImageVersion", &UpdateRecord::imageVersion},
    {"Serial", &UpdateRecord::serial},
};

bool oneLine(const std::string& text) { return text.find_first_of("\r\n") == std::string::npos; }

} // namespace

bool writeUpdateRecord(const std::string& path, const UpdateRecord& record, std::string* error) {
    std::string text = std::string(recordHeader) + "\n";
    for (const Field& field : fields) {
        const std::string& value = record.*field.value;
        if (!oneLine(value)) {
            if (error) *error = std::string("The update record cannot hold a ") + field.key + " with a line break.";
            return false;
        }
        text += std::string(field.key) + "=" + value + "\n";
    }
    int result = replaceFileContents(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    if (result != 0) {
        if (error) *error = "Cannot write the update record " + path + ": " + std::strerror(result);
        return false;
    }
    return true;
}

bool readUpdateRecord(const std::string& path, UpdateRecord* record, std::string* error) {
    if (error) error->clear();
    WholeFile file = readWholeRegularFile(path, maxRecordBytes);
    if (file.error == ENOENT) return false;
    if (!file.ok()) {
        if (error) *error = "Cannot read the update record " + path + ": " + std::strerror(file.error ? file.error : EINVAL);
        return false;
    }
    std::istringstream lines(std::string(file.bytes.begin(), file.bytes.end()));
    std::string line;
    if (!std::getline(lines, line) || line != recordHeader) {
        if (error) *error = "The update record " + path + " is not one.";
        return false;
    }
    UpdateRecord read;
    while (std::getline(lines, line)) {
        std::size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string key = line.substr(0, equals);
        for (const Field& field : fields)
            if (key == field.key) read.*field.value = line.substr(equals + 1);
    }
    if (read.model.empty()) {
        if (error) *error = "The update record " + path + " names no tiller.";
        return false;
    }
    // Only this program writes it: any other model is an edit, not a tiller.
    if (read.model != "CPT" && read.model != "FO") {
        if (error)
            *error = "The update record " + path + " names the model \"" + read.model +
                     "\", not CPT or FO: it is not trusted.";
        return false;
    }
    *record = read;
    return true;
}

bool removeUpdateRecord(const std::string& path) {
    return std::remove(path.c_str()) == 0 || errno == ENOENT;
}

bool updateRecordMatches(const UpdateRecord& record, const std::string& serial, const std::string& busPosition) {
    if (!record.serial.empty() && !serial.empty()) return record.serial == serial;
    return !record.busPosition.empty() && record.busPosition == busPosition;
}
