/*
 * Checks what the start-at-login menu item shows and what a toggle returns, with the entry held in
 * a MemoryAutostartFolder. The menu owns the folder, and the tests keep a plain pointer to it to
 * change the entry or switch on failures between calls. An empty string from toggle means success;
 * other text is the error, which the item then carries as its note.
 */
#include <gtest/gtest.h>

#include "autostart/MemoryAutostartFolder.h"
#include "autostart/StartAtLoginMenu.h"

namespace tallyglass {
namespace {

// Must equal MemoryAutostartFolder::entryPath(), since the expected notes are built from it.
const std::string kEntry = "/home/u/.config/autostart/tallyglass.desktop";

StartAtLoginMenuItem shown(bool checked, bool enabled = true, std::string note = {}) {
    return {.checked = checked, .enabled = enabled, .note = std::move(note)};
}

// folder points into what menu owns, so it is valid only as long as menu keeps that object.
struct MenuWithFolder {
    MemoryAutostartFolder* folder;
    StartAtLoginMenu menu;

    MenuWithFolder() : MenuWithFolder(std::make_unique<MemoryAutostartFolder>()) {}

private:
    // The pointer has to be taken before the ownership moves. Members are initialized in the order
    // of their declaration, so folder must stay declared ahead of menu.
    explicit MenuWithFolder(std::unique_ptr<MemoryAutostartFolder> owned)
        : folder(owned.get()), menu(std::move(owned)) {}
};

TEST(StartAtLoginMenuTest, WritesTheEntryItWasGiven) {
    auto owned = std::make_unique<MemoryAutostartFolder>();
    auto* folder = owned.get();
    const auto entry = autostartEntryText("/home/u/.local/bin/tallyglass");
    StartAtLoginMenu menu(std::move(owned), {}, entry);
    EXPECT_EQ(menu.toggle(true), "");
    EXPECT_EQ(folder->entry, entry);
    EXPECT_EQ(menu.item(), shown(true));
}

TEST(StartAtLoginMenuTest, TogglesAndReadsTheFileEachTime) {
    MenuWithFolder subject;
    EXPECT_EQ(subject.menu.item(), shown(false));
    EXPECT_EQ(subject.menu.toggle(true), "");
    EXPECT_EQ(subject.menu.item(), shown(true));
    // Removed behind the program's back: the next opening shows it.
    subject.folder->entry.reset();
    EXPECT_EQ(subject.menu.item(), shown(false));
    subject.menu.toggle(true);
    EXPECT_EQ(subject.menu.toggle(false), "");
    EXPECT_EQ(subject.menu.item(), shown(false));
    EXPECT_EQ(subject.folder->entry, std::nullopt);
}

TEST(StartAtLoginMenuTest, UsersOwnEntryShowsCheckedAndLocked) {
    MenuWithFolder subject;
    subject.folder->entry = "[Desktop Entry]\nExec=tallyglass\n";
    // Checked because an entry exists, disabled because the program did not write it.
    EXPECT_EQ(subject.menu.item(), shown(true, false, "Set by your own " + kEntry));
    EXPECT_EQ(subject.menu.toggle(false),
              kEntry + " was not written by Tallyglass; it is left as it is.");
    EXPECT_EQ(subject.folder->entry, "[Desktop Entry]\nExec=tallyglass\n");
}

TEST(StartAtLoginMenuTest, FailuresBecomeTheNoteUntilTheNextToggle) {
    MenuWithFolder subject;
    subject.folder->failWrites = true;
    const std::string error = "Could not write " + kEntry + ": Read-only file system";
    EXPECT_EQ(subject.menu.toggle(true), error);
    EXPECT_EQ(subject.menu.item(), shown(false, true, error));
    // Still shown when the menu opens again, until a toggle succeeds.
    EXPECT_EQ(subject.menu.item().note, error);
    subject.folder->failWrites = false;
    EXPECT_EQ(subject.menu.toggle(true), "");
    EXPECT_EQ(subject.menu.item(), shown(true));

    subject.folder->failReads = true;
    // The successful toggle has cleared the write error, so this note comes from the failed read.
    // The item shows unchecked but can still be used.
    EXPECT_EQ(subject.menu.item(),
              shown(false, true, "Could not read " + kEntry + ": Permission denied"));
}

TEST(StartAtLoginMenuTest, WithoutAHomeFolderTheItemIsDisabledAndSaysWhy) {
    // An empty HOME gives the same message as one that is not set.
    StartAtLoginMenu menu = StartAtLoginMenu::forEnvironment({{"HOME", ""}});
    const std::string problem = "Could not find the home folder: HOME is not set.";
    EXPECT_EQ(menu.item(), shown(false, false, problem));
    EXPECT_EQ(menu.toggle(true), problem);
}

}  // namespace
}  // namespace tallyglass
