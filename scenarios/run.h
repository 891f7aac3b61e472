// Runs a command line and collects its exit status and output.
#ifndef SCENARIOS_RUN_H
#define SCENARIOS_RUN_H

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Result {
    int exit_status = -1;
    std::string out;
    std::string err;
};

std::string slurp(const std::filesystem::path &p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string quote(const std::string &arg)
{
    std::string q = "'";
    for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// stdout_to: where standard output goes instead of Result::out (a file that
// takes no byte: /dev/full).
Result run(const std::vector<std::string> &argv, const std::string &stdout_to = {})
{
    std::string pattern = (std::filesystem::temp_directory_path() / "scenario-XXXXXX").string();
    std::filesystem::path dir = ::mkdtemp(pattern.data());
    std::string cmd;
    for (const auto &a : argv) cmd += quote(a) + " ";
    cmd += "</dev/null >" + quote(stdout_to.empty() ? (dir / "out").string() : stdout_to) + " 2>" +
           quote((dir / "err").string());
    int status = std::system(cmd.c_str());
    Result r;
    r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(dir / "out");
    r.err = slurp(dir / "err");
    std::filesystem::remove_all(dir);
    return r;
}

}  // namespace

#endif
