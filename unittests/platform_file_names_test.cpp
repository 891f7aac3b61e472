// The DOS file names the programs may use, and the host directory that
// serves DOS's file functions with them: nothing can name a file outside
// the directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/file_names.h"
#include "platform/host/dos_directory.h"

namespace unit {
namespace {

struct NameCase {
    const char *name;
    bool allowed;
};

const NameCase kNames[] = {
    {"A", true},
    {"PCI7E5C.EEP", true},
    {"pci7e5c.eep", true},
    {"12345678.123", true},
    {"A_B-C.X", true},
    {"DIR\\CARD.EEP", true},
    {"dir/card.eep", true},
    {"", false},
    {"123456789.EEP", false},  // base longer than 8
    {"A.EEPP", false},         // extension longer than 3
    {"A.", false},
    {".EEP", false},
    {".", false},
    {"..", false},
    {"..\\X.EEP", false},
    {"DIR\\..\\X.EEP", false},
    {"../X.EEP", false},
    {"C:X.EEP", false},
    {"C:\\X.EEP", false},
    {"\\X.EEP", false},
    {"/X.EEP", false},
    {"\\\\SERVER\\X", false},
    {"A\\B\\X.EEP", false},  // two subdirectories
    {"DIR\\", false},
    {"DIR\\\\X", false},
    {"A.B.C", false},
    {"A B.EEP", false},
    {"X*.EEP", false},
    {"X?.EEP", false},
    {"X.EEP\r", false},
    {"NUL", false},
    {"nul.eep", false},
    {"CON", false},
    {"PRN.TXT", false},
    {"AUX", false},
    {"COM1", false},
    {"LPT9.EEP", false},
    {"CON\\X.EEP", false},
    {"DIR\\COM3", false},
    {"COM", true},
    {"COM10", true},
    {"LPT0", true},
    {"CONFIG.SYS", true},
};

TEST(DosNames, Table)
{
    for (const NameCase &c : kNames) EXPECT_EQ(dos_name_allowed(c.name), c.allowed) << "'" << c.name << "'";
    EXPECT_FALSE(dos_name_allowed(nullptr));
}

TEST(DosNames, ErrorTexts)
{
    EXPECT_STREQ(file_error_text(FILE_NOT_FOUND), "file not found");
    EXPECT_STREQ(file_error_text(FILE_PATH_NOT_FOUND), "path not found");
    EXPECT_STREQ(file_error_text(FILE_ACCESS_DENIED), "access denied");
    EXPECT_STREQ(file_error_text(FILE_DISK_FULL), "disk full");
    EXPECT_STREQ(file_error_text(0x53), "DOS error");
}

class DosDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "dosdir-XXXXXX").string();
        top = ::mkdtemp(pattern.data());
        root = top / "root";
        std::filesystem::create_directories(root / "Sub");
        std::ofstream(top / "OUTSIDE.TXT") << "secret";
        std::ofstream(root / "mixed.Eep") << "inside";
    }
    void TearDown() override { std::filesystem::remove_all(top); }

    std::string read_all(host::DosDirectory &d, std::uint16_t h)
    {
        std::string all, part;
        do {
            EXPECT_EQ(d.read(h, 3, part), 0);
            all += part;
        } while (!part.empty());
        return all;
    }

    std::filesystem::path top, root;
};

TEST_F(DosDirectoryTest, NamesAreMatchedWithoutCaseAndNewOnesAreCapitals)
{
    host::DosDirectory d(root);
    std::uint16_t h = 0;
    ASSERT_EQ(d.open("MIXED.EEP", 0, h), 0);
    EXPECT_EQ(h, host::DosDirectory::kFirstHandle);
    EXPECT_EQ(read_all(d, h), "inside");
    EXPECT_EQ(d.close(h), 0);

    ASSERT_EQ(d.create("sub\\new.eep", h), 0);
    std::size_t written = 0;
    EXPECT_EQ(d.write(h, "abc", written), 0);
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(d.close(h), 0);
    EXPECT_TRUE(std::filesystem::exists(root / "Sub" / "NEW.EEP"));
    EXPECT_EQ(d.close(h), FILE_INVALID_HANDLE);
}

TEST_F(DosDirectoryTest, ErrorCodes)
{
    host::DosDirectory d(root);
    std::uint16_t h = 0;
    EXPECT_EQ(d.open("NONE.EEP", 0, h), FILE_NOT_FOUND);
    EXPECT_EQ(d.open("NODIR\\X.EEP", 0, h), FILE_PATH_NOT_FOUND);
    EXPECT_EQ(d.create("NODIR\\X.EEP", h), FILE_PATH_NOT_FOUND);
    EXPECT_EQ(d.open("SUB", 0, h), FILE_ACCESS_DENIED);  // a directory is no file
    std::string data;
    EXPECT_EQ(d.read(77, 1, data), FILE_INVALID_HANDLE);
}

// int 21h 41h: a file removed by its DOS name; what is no file, or is
// outside, is not.
TEST_F(DosDirectoryTest, DeleteRemovesAFileAndNothingElse)
{
    host::DosDirectory d(root);
    d.set_devices({"EMMXXXX0"});
    std::ofstream(root / "Sub" / "OLD.EEP") << "x";
    EXPECT_EQ(d.remove("sub\\old.eep"), 0);
    EXPECT_FALSE(std::filesystem::exists(root / "Sub" / "OLD.EEP"));
    EXPECT_EQ(d.remove("sub\\old.eep"), FILE_NOT_FOUND);
    EXPECT_EQ(d.remove("NODIR\\X.EEP"), FILE_PATH_NOT_FOUND);
    EXPECT_EQ(d.remove("SUB"), FILE_ACCESS_DENIED);
    EXPECT_EQ(d.remove("EMMXXXX0.EEP"), FILE_ACCESS_DENIED);
    EXPECT_EQ(d.remove("..\\OUTSIDE.TXT"), FILE_ACCESS_DENIED);
    EXPECT_TRUE(std::filesystem::exists(root / "Sub"));
    EXPECT_TRUE(std::filesystem::exists(top / "OUTSIDE.TXT"));
}

TEST_F(DosDirectoryTest, NothingOutsideTheDirectoryCanBeNamed)
{
    host::DosDirectory d(root);
    std::uint16_t h = 0;
    for (const char *name : {"..\\OUTSIDE.TXT", "../OUTSIDE.TXT", "SUB\\..\\..\\OUTSIDE.TXT", "C:OUTSIDE.TXT",
                             "\\OUTSIDE.TXT", "/tmp/OUTSIDE.TXT", "NUL", "CON"}) {
        EXPECT_EQ(d.open(name, 0, h), FILE_ACCESS_DENIED) << name;
        EXPECT_EQ(d.create(name, h), FILE_ACCESS_DENIED) << name;
    }
    EXPECT_EQ(d.create(std::string("A.EEP\0..\\X", 10), h), FILE_ACCESS_DENIED);
    // A link inside the directory does not lead out of it either.
    std::filesystem::create_symlink(top / "OUTSIDE.TXT", root / "LINK.TXT");
    std::filesystem::create_directory_symlink(top, root / "UP");
    EXPECT_EQ(d.open("LINK.TXT", 0, h), FILE_ACCESS_DENIED);
    EXPECT_EQ(d.create("LINK.TXT", h), FILE_ACCESS_DENIED);
    EXPECT_EQ(d.open("UP\\OUTSIDE.TXT", 0, h), FILE_ACCESS_DENIED);
    EXPECT_EQ(d.create("UP\\NEW.TXT", h), FILE_ACCESS_DENIED);
    std::ifstream outside(top / "OUTSIDE.TXT");
    std::string s;
    outside >> s;
    EXPECT_EQ(s, "secret");
    EXPECT_FALSE(std::filesystem::exists(top / "NEW.TXT"));
}

TEST_F(DosDirectoryTest, AtMostEightFilesAreOpen)
{
    host::DosDirectory d(root);
    std::uint16_t h = 0;
    for (std::size_t i = 0; i < host::DosDirectory::kMaxOpenFiles; ++i) ASSERT_EQ(d.open("MIXED.EEP", 0, h), 0);
    EXPECT_EQ(d.open("MIXED.EEP", 0, h), FILE_TOO_MANY_OPEN);
    EXPECT_EQ(d.create("X.EEP", h), FILE_TOO_MANY_OPEN);
}

}  // namespace
}  // namespace unit
