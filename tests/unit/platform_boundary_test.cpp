// The platform-neutral modules reach the system only through our platform
// interface: none of them includes a POSIX header.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace {

TEST(PlatformBoundary, NeutralSourcesIncludeNoSystemHeaders)
{
    const std::regex forbidden(
        R"(^\s*#\s*include\s*<(unistd\.h|fcntl\.h|signal\.h|netdb\.h|pwd\.h|grp\.h|iconv\.h|langinfo\.h|poll\.h|sys/[^>]*|arpa/[^>]*|netinet/[^>]*)>)");
    int checked = 0;
    for (const auto &entry : std::filesystem::directory_iterator(std::string(SOURCE_DIR) + "/src")) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".cpp" && ext != ".h")
            continue;
        std::ifstream in(entry.path());
        std::string line;
        for (int number = 1; std::getline(in, line); number++)
            EXPECT_FALSE(std::regex_search(line, forbidden))
                << entry.path().filename().string() << ":" << number << ": " << line;
        checked++;
    }
    EXPECT_GE(checked, 9) << "the neutral modules were not found";
}

}  // namespace
