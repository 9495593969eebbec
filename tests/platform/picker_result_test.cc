// The picker's result file: which folders and files either side refuses to trust, and which
// contents the companion refuses to take as an answer.
#include "companion/platform/picker_result.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "companion/platform/pick.h"
#include "tests/support/files.h"
#include "tests/support/refusal.h"
#include "tests/support/temp_folder.h"

namespace companion {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::refusal;
using testing_support::TempFolder;
using testing_support::write_file;

// A picker folder in a fresh workspace with its empty result file.
struct Exchange {
  // The order of the members matters: `folder` is computed from `workspace`, so `workspace` must
  // be declared first. `result` is set in the constructor, once the folder exists.
  TempFolder workspace;
  fs::path folder = fs::canonical(workspace.path()) / ".ombriel-picker-test";
  fs::path result;

  Exchange() {
    fs::create_directory(folder);
    result = create_result_file(folder);
  }
};

TEST(PickerResult, TheFileCarriesTheChoiceAsPureAscii) {
  Exchange exchange;
  EXPECT_EQ(exchange.result, exchange.folder / "result.json");
  // The constructor creates the folder with the default mode, which depends on the umask. The
  // exact 0700 expected here therefore has to be set by `create_result_file`.
  EXPECT_EQ(fs::status(exchange.folder).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(exchange.result).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::file_size(exchange.result), 0u);

  // The three results are a choice, a cancel and a request for the fallback. Each write goes to
  // the same file, so an earlier, longer content must leave nothing behind.
  for (const PickerResult& result : {PickerResult{"/photos/\u00e9t\u00e9", false},
                                     PickerResult{"", false}, PickerResult{"", true}}) {
    write_result_file(exchange.result, result);
    EXPECT_EQ(read_result_file(exchange.result), result);
  }
  write_result_file(exchange.result, {"/photos/\u00e9t\u00e9", false});
  EXPECT_EQ(read_file(exchange.result), R"({"path":"/photos/\u00e9t\u00e9","fallback":false})");
  EXPECT_THROW(create_result_file(exchange.folder), std::system_error);  // never reused
}

TEST(PickerResult, RefusesFoldersAndFilesThatAreNotPrivate) {
  struct Case {
    std::string name;
    // Each arrangement spoils a valid exchange in one way, so the message identifies the check
    // that refused it.
    std::function<fs::path(Exchange&)> arrange;  // returns the path to read
    std::string message;
  };
  const std::vector<Case> cases = {
      {"another name",
       [](Exchange& e) {
         fs::rename(e.result, e.folder / "other.json");
         return e.folder / "other.json";
       },
       "A private picker result path is required."},
      {"a folder without the prefix",
       [](Exchange& e) {
         // The file keeps its name and only the folder loses its prefix, which shows that both
         // parts of the path are checked.
         fs::rename(e.folder, e.folder.parent_path() / "picker");
         return e.folder.parent_path() / "picker" / "result.json";
       },
       "A private picker result path is required."},
      {"a relative path", [](Exchange&) { return fs::path(".ombriel-picker-x/result.json"); },
       "A private picker result path is required."},
      {"a linked folder",
       [](Exchange& e) {
         // The link has the required prefix and leads to a valid folder, so the name check passes
         // and the link itself must be noticed.
         fs::path linked = e.folder.parent_path() / ".ombriel-picker-link";
         fs::create_directory_symlink(e.folder, linked);
         return linked / "result.json";
       },
       "The picker result directory changed."},
      {"a second hard link",
       [](Exchange& e) {
         // The file is still regular, with the right owner and mode. Only its link count of 2
         // gives away that it can be reached under another name.
         fs::create_hard_link(e.result, e.folder / "second.json");
         return e.result;
       },
       "The picker result must be a private regular file."},
      {"a link to the file",
       [](Exchange& e) {
         // The target is a valid private file in the same folder, so a check that followed the
         // link would accept it.
         fs::rename(e.result, e.folder / "real.json");
         fs::create_symlink(e.folder / "real.json", e.result);
         return e.result;
       },
       "The picker result must be a private regular file."},
      {"a folder others may read",
       [](Exchange& e) {
         // The `add` option keeps the owner's rights, so the folder stays usable and only the
         // extra read bits can cause the refusal.
         fs::permissions(e.folder, fs::perms::group_read | fs::perms::others_read,
                         fs::perm_options::add);
         return e.result;
       },
       "The picker result permissions are not private."},
      {"a file others may read",
       [](Exchange& e) {
         fs::permissions(e.result, fs::perms::others_read, fs::perm_options::add);
         return e.result;
       },
       "The picker result permissions are not private."},
      {"a file of another user",
       [](Exchange& e) {
         // On Linux, giving a file to another user needs root or the matching capability, so this
         // case passes only in a run that has it. Such a run could still open the file, which is
         // why ownership needs a check of its own.
         EXPECT_EQ(::chown(e.result.c_str(), 65534, 65534), 0);
         return e.result;
       },
       "The picker result must belong to this user."},
      {"a folder of another user",
       [](Exchange& e) {
         EXPECT_EQ(::chown(e.folder.c_str(), 65534, 65534), 0);
         return e.result;
       },
       "The picker result must belong to this user."},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    // Every case needs a fresh exchange because the arrangements rename, link or give away its
    // files.
    Exchange exchange;
    fs::path path = item.arrange(exchange);
    EXPECT_EQ(refusal([&] { read_result_file(path); }), item.message);
    // The result to be written is valid, so the refusal must come from the path. Reader and writer
    // have to apply the same checks with the same messages.
    EXPECT_EQ(refusal([&] { write_result_file(path, {"", true}); }), item.message);
  }

  TempFolder temp;
  fs::path workspace = fs::canonical(temp.path());
  fs::create_directory(workspace / "picker");
  EXPECT_EQ(refusal([&] { create_result_file(workspace / "picker"); }),
            "A private picker temporary directory is required.");
  fs::create_directory(workspace / ".ombriel-picker-real");
  fs::create_directory_symlink(workspace / ".ombriel-picker-real",
                               workspace / ".ombriel-picker-link");
  // The link's name and target would both be acceptable, so this refusal is about the link alone.
  // It has to come before the change of owner below, which affects the same target.
  EXPECT_EQ(refusal([&] { create_result_file(workspace / ".ombriel-picker-link"); }),
            "The picker temporary directory is unsafe.");
  ASSERT_EQ(::chown((workspace / ".ombriel-picker-real").c_str(), 65534, 65534), 0);
  EXPECT_EQ(refusal([&] { create_result_file(workspace / ".ombriel-picker-real"); }),
            "The picker temporary directory must belong to this user.");
  // Neither refused call, through the link or on the folder itself, may leave a result file
  // behind.
  EXPECT_FALSE(fs::exists(workspace / ".ombriel-picker-real" / "result.json"));
}

TEST(PickerResult, RefusesContentOfTheWrongShapeOrSize) {
  const std::string invalid_result = "The native picker returned an invalid result.";
  const std::string invalid_path = "The native picker returned an invalid path.";
  // The keys must be exactly "path" and "fallback", with a string and a real boolean, so 0 is
  // refused. A fallback may not carry a path. The long path has 1 + 32768 = 32769 characters, one
  // too many. The 262145 spaces are not valid JSON either, yet the size is reported, so it is
  // checked before parsing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", invalid_result},
      {"[]", invalid_result},
      {R"({"path":"","fallback":0})", invalid_result},
      {R"({"path":"","fallback":false,"kind":"folder"})", invalid_result},
      {R"({"path":null,"fallback":false})", invalid_result},
      {R"({"fallback":false})", invalid_result},
      {R"({"path":"photos","fallback":false})", invalid_path},
      {R"({"path":"/photos","fallback":true})", invalid_path},
      {R"({"path":"/pho\u0000tos","fallback":false})", invalid_path},
      {R"({"path":"/)" + std::string(32768, 'a') + R"(","fallback":false})", invalid_path},
      {std::string(262145, ' '), "The picker result is too large."},
  };
  for (const auto& [content, message] : cases) {
    // The trace is cut to 60 characters to keep the very long contents out of a failure report.
    SCOPED_TRACE(content.substr(0, 60));
    Exchange exchange;
    write_file(exchange.result, content);
    EXPECT_EQ(refusal([&] { read_result_file(exchange.result); }), message);
  }
  // The longest path allowed, counted in characters rather than bytes.
  Exchange exchange;
  // The path has 1 + 32767 = 32768 characters but 65535 bytes in UTF-8. As escapes the letters
  // take 32767 × 6 = 196602 bytes, which still fits in the result file.
  std::string longest = "/";
  for (int i = 0; i < 32767; ++i) longest += "\u00e9";
  write_result_file(exchange.result, {longest, false});
  EXPECT_EQ(read_result_file(exchange.result).path, longest);
  EXPECT_EQ(refusal([&] {
              write_result_file(exchange.result, {"relative", false});
            }),
            invalid_path);
  // The byte 0xff never occurs in valid UTF-8, so such a path is refused although it is absolute.
  EXPECT_EQ(refusal([&] { write_result_file(exchange.result, {"/\xff", false}); }), invalid_path);
}

TEST(PickerResult, AnUnknownKindIsAnsweredWithTheFallback) {
  // `pick` returns the fallback for an unknown kind without throwing, while `run_picker` throws
  // for the same kind.
  EXPECT_EQ(pick("photos"), (PickerResult{"", true}));
}

}  // namespace
}  // namespace companion
