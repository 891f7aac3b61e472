// A file of run records (--record FILE) read back for a row: each line a
// whole record, and what a row expects of one.
#ifndef SCENARIOS_RECORD_LINES_H
#define SCENARIOS_RECORD_LINES_H

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "eeprom/EE_IMAGE.h"
#include "record.h"

namespace {

// A directory of the row's own (NAME-XXXXXX in the temporary directory),
// removed at its end.
struct Scratch {
    std::filesystem::path dir;
    explicit Scratch(const std::string &name = "record")
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
        dir = ::mkdtemp(pattern.data());
    }
    ~Scratch() { std::filesystem::remove_all(dir); }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
};

// Every line of the file as a record; a line that is none is a failure.
std::vector<record::Record> records_in(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    std::vector<record::Record> records;
    std::string line;
    while (std::getline(in, line)) {
        std::string error;
        std::vector<std::string> unknown;
        auto r = record::from_json(line, &error, &unknown);
        if (!r) {
            ADD_FAILURE() << file << ": not a record (" << error << "): " << line;
            continue;
        }
        EXPECT_TRUE(unknown.empty()) << line;
        records.push_back(std::move(*r));
    }
    return records;
}

// What a row expects of its run's record.
struct RecordExpect {
    std::string program, request, platform;
    std::string verdict;  // empty: cut off
    std::optional<int> exit_status;
    std::vector<std::string> codes;  // the failures' codes, in order
    std::string location, ids, subsystem;
    // Checks with their value that must be there: name, value.
    std::vector<std::pair<std::string, long>> values = {};
    std::string station = {};  // empty: not checked
    std::string serial = {};   // the board's serial ("": it carries none)
};

void expect_record(const record::Record &r, const RecordExpect &e)
{
    EXPECT_EQ(r.program, e.program);
    EXPECT_EQ(r.request, e.request);
    EXPECT_EQ(r.platform, e.platform);
    EXPECT_EQ(r.verdict, e.verdict);
    EXPECT_EQ(r.cut_off, e.verdict.empty());
    EXPECT_EQ(r.exit_status, e.exit_status);
    std::vector<std::string> codes;
    for (const record::Failure &f : r.failures) codes.push_back(f.code);
    EXPECT_EQ(codes, e.codes);
    EXPECT_EQ(r.board.location, e.location);
    EXPECT_EQ(r.board.ids, e.ids);
    EXPECT_EQ(r.board.subsystem, e.subsystem);
    EXPECT_EQ(r.board.serial, e.serial);
    EXPECT_EQ(r.version, record::kProgramVersion);
    for (const auto &[name, value] : e.values) {
        bool found = false;
        for (const record::Check &c : r.checks)
            if (c.name == name) {
                found = true;
                EXPECT_EQ(c.value, value) << name;
            }
        EXPECT_TRUE(found) << "no check " << name;
    }
    if (!e.station.empty()) {
        EXPECT_EQ(r.station, e.station);
    }
    EXPECT_EQ(r.id.size(), 32u);
    EXPECT_EQ(r.start.size(), 20u);
    EXPECT_EQ(r.end.size(), 20u);
    EXPECT_LE(r.start, r.end);
}

// An image file (--card eeprom=FILE) of the reference image with serial
// in its free words, as EE7E5C serial writes it.
inline void write_image_with_serial(const std::filesystem::path &reference, const std::string &serial,
                             const std::filesystem::path &out)
{
    std::ifstream in(reference, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EE_Parser parser;
    ee_parse_begin(&parser);
    ee_parse_feed(&parser, text.data(), static_cast<U16>(text.size()));
    EE_Image image{};
    ASSERT_EQ(ee_parse_end(&parser, &image), EE_OK) << reference;
    SerialArea area{};
    encode_serial(serial.data(), static_cast<U16>(serial.size()), &area);
    for (U16 i = 0; i < SERIAL_WORDS; ++i) image.word[SERIAL_FIRST + i] = area.word[i];
    std::ofstream file(out, std::ios::binary);
    for (U16 row = 0; row < EE_WORDS; row = static_cast<U16>(row + EE_WORDS_PER_ROW)) {
        char line[64];
        int n = std::snprintf(line, sizeof line, "%02X:", row);
        for (U16 w = row; w < row + EE_WORDS_PER_ROW; ++w)
            n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " %04X", image.word[w]);
        file << line << "\n";
    }
}

// A row's word "eeprom=@SERIAL:SN-1" (in a --card's options) stands for an
// image with that serial: written into dir, its path put in its place.
inline std::vector<std::string> with_serial_images(std::vector<std::string> argv, const std::filesystem::path &reference,
                                            const std::filesystem::path &dir)
{
    static const std::string kMark = "eeprom=@SERIAL:";
    for (std::string &word : argv) {
        const size_t at = word.find(kMark);
        if (at == std::string::npos) continue;
        const size_t end = word.find(',', at);
        const std::string serial = word.substr(at + kMark.size(), end == std::string::npos ? end : end - at - kMark.size());
        const std::filesystem::path image = dir / ("serial-" + serial + ".eep");
        write_image_with_serial(reference, serial, image);
        word.replace(at, (end == std::string::npos ? word.size() : end) - at, "eeprom=" + image.string());
    }
    return argv;
}

}  // namespace

#endif
