/*
 * Builds the folder dialog twice against a temporary home, before and after a Music folder exists
 * there, and reads its start folder, title, accept label and file mode.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "App/Library/FolderPicker.h"
#include "tests/App/AppTestSupport.h"
#include "tests/support/TaggingTestSupport.h"
#include "tests/support/TempDir.h"

using VelmoraTest::ScopedEnvironment;
using VelmoraTest::TempDir;

// The dialog opens in the music folder whatever folder the program was started in, and falls
// back to the home folder when there is no music folder.
TEST(FolderPicker, OpensInTheMusicFolderWithATitleThatIsNotASentence) {
    VelmoraTest::ensureQtApplication();
    TempDir home;
    TempDir elsewhere;
    // Both variables point into the temporary home, so the real user's folders and their
    // configuration cannot decide where the dialog opens.
    ScopedEnvironment homeVariable("HOME", home.path().string());
    ScopedEnvironment config("XDG_CONFIG_HOME", (home / "config").string());
    // The working folder belongs to the whole process, so the last line puts it back for later
    // tests.
    const auto oldWorkingFolder = std::filesystem::current_path();
    std::filesystem::current_path(elsewhere.path());

    const auto withoutMusic = makeFolderDialog("Add Folder", "Choose a music folder to scan.");
    EXPECT_EQ(std::filesystem::path(withoutMusic->directory().absolutePath().toStdString()), home.path());

    // Created between the two calls, so the second dialog must look the folder up afresh.
    std::filesystem::create_directories(home / "Music");
    const auto dialog = makeFolderDialog("Add Folder", "Choose a music folder to scan.");
    EXPECT_EQ(std::filesystem::path(dialog->directory().absolutePath().toStdString()), home / "Music");
    EXPECT_EQ(dialog->windowTitle(), "Choose a music folder to scan");
    EXPECT_EQ(dialog->labelText(QFileDialog::Accept), "Add Folder");
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    std::filesystem::current_path(oldWorkingFolder);
}
