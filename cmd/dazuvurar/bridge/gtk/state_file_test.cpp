/*
 * Checks that window state written through one StateFile comes back through another on the same
 * path, and that bad input reads as no value. A StateFile loads its file only in the constructor,
 * so the tests build a second object to play the next run and prove that values passed through the
 * disk. The fixture gives each test its own folder, and its helpers write or read the raw text
 * without going through the class.
 */
#include "cmd/dazuvurar/bridge/gtk/state_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace dz::window::gtk {
namespace {

namespace fs = std::filesystem;

class StateFileTest : public testing::Test {
 protected:
  // The process id and the test name keep parallel runs apart; the removal clears what an earlier
  // run with the same id may have left.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("dz-state-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // SetUp creates neither of the two folders below dir_, so a first save also has to make them.
  std::string path() const { return (dir_ / "Tavrin" / "OfflineDocs" / "window-state").string(); }
  void put(const std::string& text) {
    fs::create_directories(fs::path(path()).parent_path());
    // The stream is a temporary, closed at the end of the statement, so a StateFile built next
    // reads the complete text.
    std::ofstream(path()) << text;
  }
  std::string contents() const {
    std::stringstream s;
    s << std::ifstream(path()).rdbuf();
    return s.str();
  }

  fs::path dir_;
};

TEST_F(StateFileTest, ValuesSurviveANewRunAndTheFileIsWrittenWhole) {
  {
    StateFile state(path());
    state.saveFrame("DocsReader", Rect{64, 40.5, 1152, 720});
    state.setBool("DocsReaderZoomed", true);
    state.setBool("DocsReaderFullScreen", false);
    state.setDouble("DocsReaderPageZoom", 1.25);
  }
  EXPECT_EQ(::access(path().c_str(), R_OK), 0);
  struct stat st {};
  ASSERT_EQ(::stat(fs::path(path()).parent_path().c_str(), &st), 0);
  // The mask drops the file type bits; 0700 is the mode that write() passes to mkdirAll.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path()).parent_path()), fs::directory_iterator()), 1)
      << "no temporary file is left beside it";
  const std::string text = contents();
  // GLib ends a list with its separator and prints 64.0 as 64.
  EXPECT_NE(text.find("DocsReader=64;40.5;1152;720;"), std::string::npos) << text;
  EXPECT_NE(text.find("DocsReaderZoomed=true"), std::string::npos) << text;

  StateFile next(path());
  EXPECT_EQ(next.savedFrame("DocsReader"), (Rect{64, 40.5, 1152, 720}));
  EXPECT_TRUE(next.boolValue("DocsReaderZoomed"));
  EXPECT_FALSE(next.boolValue("DocsReaderFullScreen"));
  EXPECT_EQ(next.doubleValue("DocsReaderPageZoom"), 1.25);
}

TEST_F(StateFileTest, AFileFromBeforeThePageZoomStillReads) {
  put("[Window]\nDocsReader=64;40;1152;720;\nDocsReaderZoomed=true\nDocsReaderFullScreen=false\n");
  StateFile state(path());
  EXPECT_EQ(state.savedFrame("DocsReader"), (Rect{64, 40, 1152, 720}));
  EXPECT_TRUE(state.boolValue("DocsReaderZoomed"));
  EXPECT_EQ(state.doubleValue("DocsReaderPageZoom"), std::nullopt);
  // The setter rewrites the whole file from the loaded key file, so keys it does not touch must
  // come through.
  state.setDouble("DocsReaderPageZoom", 1.1);
  EXPECT_NE(contents().find("DocsReaderZoomed=true"), std::string::npos) << "the older values stay";
  // 1.1 has no exact binary form; equality still holds because GLib writes enough digits to read
  // back the same double.
  EXPECT_EQ(StateFile(path()).doubleValue("DocsReaderPageZoom"), 1.1);
}

TEST_F(StateFileTest, MissingOrMalformedValuesReadAsNone) {
  StateFile missing(path());
  EXPECT_FALSE(missing.savedFrame("DocsReader"));
  EXPECT_FALSE(missing.boolValue("DocsReaderZoomed"));

  // Three or five numbers fail the count of four, inf and nan fail the finite check, and 1,5 fails
  // because GLib expects a point. Every text must leave all three reads empty.
  for (const char* text : {"[Window]\nDocsReader=1;2;3;\nDocsReaderZoomed=maybe\n",
                           "[Window]\nDocsReader=1;2;3;4;5;\n", "[Window]\nDocsReader=a;b;c;d;\n",
                           "[Window]\nDocsReader=1;2;inf;4;\n", "not a key file\n",
                           "[Window]\nDocsReaderPageZoom=big\n", "[Window]\nDocsReaderPageZoom=nan\n",
                           "[Window]\nDocsReaderPageZoom=1,5\n"}) {
    SCOPED_TRACE(text);
    put(text);
    StateFile state(path());
    EXPECT_FALSE(state.savedFrame("DocsReader"));
    EXPECT_FALSE(state.boolValue("DocsReaderZoomed"));
    EXPECT_FALSE(state.doubleValue("DocsReaderPageZoom"));
  }
}

TEST_F(StateFileTest, WriteErrorsAreValuesAndEmptyPathStaysInMemory) {
  put("");
  StateFile blocked((fs::path(path()) / "window-state").string());  // its folder is a file
  // The failed write is dropped inside setBool, while the value stays in the key file in memory.
  blocked.setBool("DocsReaderZoomed", true);
  EXPECT_TRUE(blocked.boolValue("DocsReaderZoomed"));
  EXPECT_FALSE(blocked.write());

  // With an empty path write() returns success before it touches the disk.
  StateFile memory("");
  memory.saveFrame("DocsReader", Rect{1, 2, 3, 4});
  EXPECT_EQ(memory.savedFrame("DocsReader"), (Rect{1, 2, 3, 4}));
  EXPECT_TRUE(memory.write());
}

TEST_F(StateFileTest, TextsAndListsKeepSeparatorsLineBreaksAndUnicode) {
  const std::vector<std::string> marks = {"/guide/a;b?x=1#c", "Install; then run", "/zh/guide", "配置\nsecond line",
                                          "/docs/trailing\\", ""};
  {
    StateFile state(path());
    state.setString("DocsReaderPage", "/zh/guide/configure?q=a;b#top");
    state.setStringList("Bookmarks", marks);
  }
  StateFile next(path());
  EXPECT_EQ(next.stringValue("DocsReaderPage"), "/zh/guide/configure?q=a;b#top");
  EXPECT_EQ(next.stringList("Bookmarks"), marks);
  EXPECT_EQ(next.stringValue("Missing"), std::nullopt);
  EXPECT_TRUE(next.stringList("Missing").empty());
  next.setStringList("Bookmarks", {});
  EXPECT_TRUE(StateFile(path()).stringList("Bookmarks").empty());
}

}  // namespace
}  // namespace dz::window::gtk
