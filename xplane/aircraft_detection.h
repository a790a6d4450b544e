#pragma once
// Which aircraft X-Plane has loaded: its ICAO code, read character by
// character from a byte-array dataref, and the first profile that matches.
#include "xplane/xplane_profiles.h"

#include <cstddef>
#include <string>
#include <vector>

constexpr const char* XPLANE_ICAO_DATAREF = "sim/aircraft/view/acf_ICAO";
// An ICAO type code has at most four characters; the ones after show where
// it ends, and that an aircraft with a longer text matches no code.
constexpr size_t XPLANE_ICAO_CHARACTERS = 8;

// "sim/aircraft/view/acf_ICAO[n]"
std::string icaoCharacterDataref(size_t n);

// The text of the character values up to the first 0, trailing blanks
// dropped. A value that is not a printable ASCII character reads '?'.
std::string icaoFromCharacters(const std::vector<float>& characters);

// The first profile in table order that matches: by its ICAO code (ignoring
// case), or by its detect dataref being above 0 (detectValues holds one value
// per profile, 0 where none came). -1 when none does.
int matchXPlaneProfile(const std::vector<XPlaneProfile>& profiles, const std::string& icao,
                       const std::vector<float>& detectValues);
