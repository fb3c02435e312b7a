/*
 * Parses the child's text report line by line; an argument keeps its inner spaces, and lines with
 * other prefixes are skipped.
 */
#include "tests/support/child_report.h"

#include <fstream>
#include <sstream>

namespace vesku::test {

ChildReport ReadChildReport(const std::filesystem::path& file) {
    ChildReport report;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("arg ", 0) == 0) {
            report.args.push_back(line.substr(4));
        } else if (line.rfind("fds", 0) == 0) {
            std::istringstream fds(line.substr(3));
            // Stops at the first token that is not an int.
            for (int fd; fds >> fd;) report.fds.push_back(fd);
        }
    }
    return report;
}

}  // namespace vesku::test
