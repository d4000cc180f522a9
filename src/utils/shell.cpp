/*
 * Builds two small strings for users of the shell: a time limit's failure text and a single-quoted
 * word.
 */
#include "utils/shell.hpp"

namespace vantor {

std::string TimedOutText(std::chrono::milliseconds limit) {
    auto ms = limit.count();
    std::string seconds = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        // Adding 1000 keeps leading zeros: 50 ms gives "1050", then "050", then "05".
        std::string frac = std::to_string(1000 + ms % 1000).substr(1);
        while (frac.back() == '0') frac.pop_back();
        seconds += "." + frac;
    }
    return "timed out after " + seconds + " s";
}

std::string QuoteForShell(const std::string &text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

}  // namespace vantor
