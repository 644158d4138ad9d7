/*
 * Extracts embedded archives through the launcher dialog into a temporary directory and compares
 * the files found there with the resource bytes and the sample installer. An extraction first
 * writes the archive resource to disk as a .dat copy, then unpacks one entry beside it and returns
 * the path, or an empty string on failure. The tests prepare the directory with leftovers, locked
 * files or nothing, run the extraction, and then check both files. One test calls the archive
 * library directly, to prove that the damaged archives used for the failure cases really fail.
 */
#include "launcher/launcher_dialog.h"

#include "archive/qvt.h"
#include "test_support.h"

#include <algorithm>
#include <string>

using namespace launcher_test;

namespace {

// Entry names inside the archives; they are unrelated to the file names given to the unpacked
// files.
const char kInstallerEntry[] = "IDR_EXE_VELTA";
const char kGuideEntry[] = "IDR_CHM_VELTA";
// Broken copies of the installer archive that only this test program carries.
const UINT kTruncatedArchive = 901;
const UINT kFlippedArchive = 902;

// The expected content comes from the file on disk, not from the archive, so a fault in packing
// would show up too.
std::string SampleInstaller() {
    return ReadWholeFile(HostPathToWindows(DRAVONEL_SAMPLE_INSTALLER));
}

// Accepts the stem, one to four hexadecimal digits and the extension. For "KWX1A2F.exe" with "KWX"
// and ".exe" the digits are the 11 - 3 - 4 = 4 characters "1A2F". The size test comes first
// because it guarantees at least one digit and keeps the subtractions from wrapping around.
bool MatchesFallback(const std::string& name, const char* stem, const char* ext) {
    size_t stemLen = strlen(stem), extLen = strlen(ext);
    if (name.size() <= stemLen + extLen || name.compare(0, stemLen, stem) != 0 ||
        name.compare(name.size() - extLen, extLen, ext) != 0)
        return false;
    std::string digits = name.substr(stemLen, name.size() - stemLen - extLen);
    return digits.size() >= 1 && digits.size() <= 4 &&
           digits.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
}

class PayloadTest : public TempDirTest {
protected:
    CLauncherDialog dlg;  // never shown: these paths show no message
};

}  // namespace

TEST_F(PayloadTest, ExtractsTheInstallerAndKeepsTheArchiveCopy) {
    std::string expected = SampleInstaller();
    ASSERT_GT(expected.size(), 1000u) << "sample installer not found at " << DRAVONEL_SAMPLE_INSTALLER;

    CString path = dlg.ExtractPayload(IDR_INSTALLER_ARCHIVE, kInstallerEntry, "VELTA.exe");
    EXPECT_EQ(std::string(path), TempDir() + "VELTA.exe");
    EXPECT_TRUE(ReadWholeFile(TempDir() + "VELTA.exe") == expected);
    // The archive copy stays, byte for byte the resource.
    EXPECT_TRUE(ReadWholeFile(TempDir() + "KWZA1.dat") == ResourceBytes(IDR_INSTALLER_ARCHIVE, "ZIP"));
    // Sorting makes the comparison independent of the listing order. Comparing the whole list also
    // proves that no other file is left behind.
    std::vector<std::string> files = ListDirectory(TempDir());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"KWZA1.dat", "VELTA.exe"}));
}

TEST_F(PayloadTest, ExtractsTheUserGuide) {
    CString path = dlg.ExtractPayload(IDR_GUIDE_ARCHIVE, kGuideEntry, "Pelorix_UserGuide.chm");
    ASSERT_EQ(std::string(path), TempDir() + "Pelorix_UserGuide.chm");
    std::string chm = ReadWholeFile((const char*)path);
    ASSERT_GE(chm.size(), 4u);
    EXPECT_EQ(chm.substr(0, 4), "ITSF");  // compiled HTML help
}

TEST_F(PayloadTest, ReplacesReadOnlyAndSystemLeftovers) {
    const std::string target = TempDir() + "VELTA.exe";
    const std::string archive = TempDir() + "KWZA1.dat";
    ASSERT_TRUE(WriteWholeFile(target, "old installer"));
    ASSERT_TRUE(WriteWholeFile(archive, "old archive"));
    // Windows refuses to delete a read-only file, and to recreate a hidden or system file without
    // the matching attributes, so a plain overwrite would fail on these leftovers.
    ASSERT_TRUE(SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM));
    ASSERT_TRUE(SetFileAttributesA(archive.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));

    CString path = dlg.ExtractPayload(IDR_INSTALLER_ARCHIVE, kInstallerEntry, "VELTA.exe");
    EXPECT_EQ(std::string(path), target);
    EXPECT_TRUE(ReadWholeFile(target) == SampleInstaller());
    EXPECT_TRUE(ReadWholeFile(archive) == ResourceBytes(IDR_INSTALLER_ARCHIVE, "ZIP"));
    // Exactly two files means the leftovers were replaced in place, not avoided by way of a
    // fallback name.
    EXPECT_EQ(ListDirectory(TempDir()).size(), 2u);
}

TEST_F(PayloadTest, LockedInstallerGoesToAFallbackName) {
    const std::string target = TempDir() + "VELTA.exe";
    ASSERT_TRUE(WriteWholeFile(target, "in use"));
    // Share mode 0 keeps everyone else from opening, replacing or deleting the file while the
    // handle is open. The handle is closed straight after the extraction because the checks below
    // have to read the file themselves.
    HANDLE lock = CreateFileA(target.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(lock, INVALID_HANDLE_VALUE);

    CString path = dlg.ExtractPayload(IDR_INSTALLER_ARCHIVE, kInstallerEntry, "VELTA.exe");
    CloseHandle(lock);

    std::string p = (const char*)path;
    ASSERT_EQ(p.compare(0, TempDir().size(), TempDir()), 0) << p;
    // The extension is swapped further down to find the placeholder: "KWX1A2F.exe" loses its last
    // four characters and becomes "KWX1A2F.tmp".
    std::string name = p.substr(TempDir().size());
    EXPECT_TRUE(MatchesFallback(name, "KWX", ".exe")) << name;
    EXPECT_TRUE(ReadWholeFile(p) == SampleInstaller());
    // The placeholder of the unique name stays, empty, and the locked file is untouched.
    std::string placeholder = TempDir() + name.substr(0, name.size() - 4) + ".tmp";
    EXPECT_TRUE(PathExists(placeholder)) << placeholder;
    EXPECT_EQ(ReadWholeFile(placeholder).size(), 0u);
    EXPECT_EQ(ReadWholeFile(target), "in use");
}

TEST_F(PayloadTest, LockedArchiveCopyGoesToAFallbackName) {
    // Here only the archive copy is blocked, so the installer must still arrive under its normal
    // name.
    const std::string archive = TempDir() + "KWZA1.dat";
    ASSERT_TRUE(WriteWholeFile(archive, "busy"));
    HANDLE lock = CreateFileA(archive.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(lock, INVALID_HANDLE_VALUE);

    CString path = dlg.ExtractPayload(IDR_INSTALLER_ARCHIVE, kInstallerEntry, "VELTA.exe");
    CloseHandle(lock);

    EXPECT_EQ(std::string(path), TempDir() + "VELTA.exe");
    EXPECT_TRUE(ReadWholeFile(TempDir() + "VELTA.exe") == SampleInstaller());
    EXPECT_EQ(ReadWholeFile(archive), "busy");
    std::string copy, placeholder;
    // The returned path names the installer only, so the diverted archive copy has to be found by
    // its pattern in the directory.
    for (const std::string& n : ListDirectory(TempDir())) {
        if (MatchesFallback(n, "ZAA", ".dat")) copy = n;
        if (MatchesFallback(n, "ZAA", ".tmp")) placeholder = n;
    }
    ASSERT_FALSE(copy.empty());
    EXPECT_EQ(placeholder, copy.substr(0, copy.size() - 4) + ".tmp");
    EXPECT_TRUE(ReadWholeFile(TempDir() + copy) == ResourceBytes(IDR_INSTALLER_ARCHIVE, "ZIP"));
}

TEST_F(PayloadTest, RunningTwiceReplacesBothFiles) {
    ASSERT_FALSE(dlg.ExtractPayload(IDR_GUIDE_ARCHIVE, kGuideEntry, "Pelorix_UserGuide.chm").IsEmpty());
    // Overwriting the first result makes sure the second run is seen to write the file again, and
    // does not pass on the old content.
    ASSERT_TRUE(WriteWholeFile(TempDir() + "Pelorix_UserGuide.chm", "stale"));
    CString again = dlg.ExtractPayload(IDR_GUIDE_ARCHIVE, kGuideEntry, "Pelorix_UserGuide.chm");
    EXPECT_EQ(std::string(again), TempDir() + "Pelorix_UserGuide.chm");
    EXPECT_EQ(ReadWholeFile((const char*)again).substr(0, 4), "ITSF");
    EXPECT_EQ(ListDirectory(TempDir()).size(), 2u);
}

TEST_F(PayloadTest, FailuresLeaveNothingAtTheTarget) {
    const struct {
        UINT resource;
        const char* entry;
        const char* why;
    } cases[] = {
        {999, kInstallerEntry, "no such resource"},
        {IDR_INSTALLER_ARCHIVE, "IDR_EXE_NOTHERE", "no such entry"},
        {IDR_GUIDE_ARCHIVE, kInstallerEntry, "entry in the other archive"},
        {kTruncatedArchive, kInstallerEntry, "archive cut short"},
        {kFlippedArchive, kInstallerEntry, "archive with damaged data"},
    };
    // All cases share one directory and one target name, and the target must be absent after each
    // of them.
    for (const auto& c : cases) {
        CString path = dlg.ExtractPayload(c.resource, c.entry, "VELTA.exe");
        EXPECT_TRUE(path.IsEmpty()) << c.why << ": " << (const char*)path;
        EXPECT_FALSE(PathExists(TempDir() + "VELTA.exe")) << c.why;
    }
}

TEST_F(PayloadTest, LibraryReallyFailsOnTheDamagedArchives) {
    // The damaged resources must make the library fail, or the test above
    // would not show that a failed extraction is cleaned up.
    for (UINT id : {kTruncatedArchive, kFlippedArchive}) {
        std::string bytes = ResourceBytes(id, "ZIP");
        // A missing resource would also make the extraction fail, but for the wrong reason.
        ASSERT_FALSE(bytes.empty());
        std::string archive = TempDir() + "damaged.qvt";
        ASSERT_TRUE(WriteWholeFile(archive, bytes));
        // Entry name and password are those of the intact archive, which leaves the damage as the
        // cause of a failure.
        int32_t status = QVT_ExtractFile(archive.c_str(), kInstallerEntry, (TempDir() + "out.exe").c_str(),
                                         DRAVONEL_ARCHIVE_PASSWORD);
        EXPECT_NE(status, 0) << "resource " << id;
        // A failed call may leave partial output. The attributes are reset first because a
        // read-only file cannot be deleted, and the next archive should start without an old
        // out.exe.
        SetFileAttributesA((TempDir() + "out.exe").c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileA((TempDir() + "out.exe").c_str());
    }
}

TEST_F(PayloadTest, WriteResourceToFileWritesTheWholeResource) {
    std::string path = TempDir() + "copy.dat";
    // The type is given in lower case on purpose to differ from "ZIP" below: Windows compares
    // resource type names without regard to case.
    EXPECT_TRUE(dlg.WriteResourceToFile(path.c_str(), IDR_GUIDE_ARCHIVE, "zip"));
    EXPECT_TRUE(ReadWholeFile(path) == ResourceBytes(IDR_GUIDE_ARCHIVE, "ZIP"));
    // A missing resource must be noticed before the file is created, or an empty file would
    // remain.
    EXPECT_FALSE(dlg.WriteResourceToFile((TempDir() + "none.dat").c_str(), 999, "zip"));
    EXPECT_FALSE(PathExists(TempDir() + "none.dat"));
}
