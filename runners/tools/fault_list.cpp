// fault-list-markdown: bench/README.md's list of faults, from the fault
// table.  Without an argument it prints the list; with a README's path it
// writes the list into that file, between its two marker lines.  The build's
// fault-list target runs it on bench/README.md.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "runners/fault_table.h"

int main(int argc, char **argv)
{
    if (argc == 1) {
        std::fputs(bench::fault_list_markdown().c_str(), stdout);
        return 0;
    }
    if (argc != 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: %s [README.md]\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], path.c_str());
        return 1;
    }
    const auto written = bench::with_fault_list(text.str());
    if (!written) {
        std::fprintf(stderr, "%s: %s lacks the lines the list goes between:\n%.*s%.*s", argv[0], path.c_str(),
                     static_cast<int>(bench::kFaultListBegin.size()), bench::kFaultListBegin.data(),
                     static_cast<int>(bench::kFaultListEnd.size()), bench::kFaultListEnd.data());
        return 1;
    }
    if (*written == text.str()) return 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << *written;
    out.close();
    if (!out) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], path.c_str());
        return 1;
    }
    std::printf("%s: the list of faults written anew\n", path.c_str());
    return 0;
}
