// Putting a finished dump in place of the chosen file.
#include "platform/FileReplace.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <wx/dir.h>
#include <wx/filefn.h>
#include <wx/filename.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

mode_t ModeOf(const wxString& path) {
    struct stat info;
    return stat(path.fn_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

bool IsLink(const wxString& path) {
    struct stat info;
    return lstat(path.fn_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Fills a partial file beside the target as the dump does.
wxString Partial(const wxString& target, const wxString& text) {
    const wxString partial = TempPathBeside(target);
    EXPECT_FALSE(partial.empty());
    WriteFile(partial, text);
    return partial;
}

// Every name in the directory; the partial files must not stay.
wxArrayString Entries(const wxString& directory) {
    wxArrayString names;
    wxString name;
    wxDir dir(directory);
    for (bool more = dir.GetFirst(&name, wxString(), wxDIR_FILES | wxDIR_DIRS | wxDIR_HIDDEN); more;
         more = dir.GetNext(&name))
        names.Add(name);
    names.Sort();
    return names;
}

class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : m_previous(umask(mask)) {}
    ~UmaskScope() { umask(m_previous); }

private:
    mode_t m_previous;
};

} // namespace

TEST(FileReplace, KeepsTheModeOfTheFileItReplaces) {
    TempDir dir;
    const wxString target = dir / "dump.sql";
    WriteFile(target, "old");
    chmod(target.fn_str(), 0640);
    const wxString partial = Partial(target, "new");
    // Only its owner may read a dump while it fills.
    EXPECT_EQ(0600u, ModeOf(partial));
    ASSERT_TRUE(ReplaceFileWith(partial, target));
    EXPECT_EQ("new", ReadFile(target));
    EXPECT_EQ(0640u, ModeOf(target));
    const wxArrayString entries = Entries(dir.Path());
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ("dump.sql", entries[0]);
}

TEST(FileReplace, NewFileGetsTheModeTheUmaskAllows) {
    for (const mode_t mask : {mode_t(022), mode_t(077), mode_t(002)}) {
        UmaskScope scope(mask);
        TempDir dir;
        const wxString target = dir / "dump.sql";
        ASSERT_TRUE(ReplaceFileWith(Partial(target, "new"), target));
        EXPECT_EQ(0666u & ~mask, ModeOf(target)) << std::oct << mask;
    }
}

TEST(FileReplace, FollowsLinksAndReplacesTheirTarget) {
    TempDir dir;
    wxFileName::Mkdir(dir / "shared");
    const wxString real = dir / "shared/dump.sql";
    WriteFile(real, "old");
    chmod(real.fn_str(), 0604);
    // A relative link to a relative link: both stay links.
    ASSERT_EQ(0, symlink("shared/dump.sql", (dir / "middle.sql").fn_str()));
    ASSERT_EQ(0, symlink("middle.sql", (dir / "chosen.sql").fn_str()));
    const wxString chosen = dir / "chosen.sql";

    const wxString partial = Partial(chosen, "new");
    EXPECT_EQ(dir / "shared", wxFileName(partial).GetPath())
        << "the partial must lie beside the target";
    ASSERT_TRUE(ReplaceFileWith(partial, chosen));
    EXPECT_TRUE(IsLink(chosen));
    EXPECT_TRUE(IsLink(dir / "middle.sql"));
    EXPECT_EQ("new", ReadFile(real));
    EXPECT_EQ(0604u, ModeOf(real));
    EXPECT_EQ(1u, Entries(dir / "shared").size());

    // A dangling link gets its target created.
    ASSERT_EQ(0, symlink("shared/later.sql", (dir / "dangling.sql").fn_str()));
    ASSERT_TRUE(ReplaceFileWith(Partial(dir / "dangling.sql", "fresh"), dir / "dangling.sql"));
    EXPECT_TRUE(IsLink(dir / "dangling.sql"));
    EXPECT_EQ("fresh", ReadFile(dir / "shared/later.sql"));
}

TEST(FileReplace, FailureLeavesTheTargetAndNoPartial) {
    TempDir dir;
    // A directory cannot be replaced by a file.
    wxFileName::Mkdir(dir / "taken");
    WriteFile(dir / "taken/inside", "kept");
    const wxString partial = Partial(dir / "taken", "new");
    EXPECT_FALSE(ReplaceFileWith(partial, dir / "taken"));
    EXPECT_FALSE(wxFileExists(partial));
    EXPECT_EQ("kept", ReadFile(dir / "taken/inside"));
    EXPECT_EQ(1u, Entries(dir.Path()).size());

    // No directory to put the partial in.
    EXPECT_EQ("", TempPathBeside(dir / "missing/dump.sql"));
}
