// What real photo editors' metadata readers make of a sidecar: exiftool and exiv2, run as
// programs, so that tests compare what other software sees rather than what this program meant
// to write.
#ifndef TESTS_SUPPORT_METADATA_READERS_H_
#define TESTS_SUPPORT_METADATA_READERS_H_

#include <filesystem>
#include <map>
#include <string>

#include "vantrel/json_text.h"

namespace testing_support {

// True when both exiftool and exiv2 are installed (scripts/setup.sh installs them).
bool metadata_readers_installed();

// exiftool's reading of every XMP tag of `sidecar`, as its JSON object with group-1 names
// ("XMP-dc:Subject", "XMP-vtl:Focus", ...), without "SourceFile". Fails the test (and returns
// an empty object) when exiftool reports an error or a warning.
vantrel::Json exiftool_tags(const std::filesystem::path& sidecar);

// exiv2's reading of `sidecar`: key ("Xmp.dc.subject") -> value as exiv2 prints it (array items
// joined with ", ", language alternatives prefixed with lang="..."). Fails the test when exiv2
// reports an error or a warning.
std::map<std::string, std::string> exiv2_tags(const std::filesystem::path& sidecar);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_METADATA_READERS_H_
