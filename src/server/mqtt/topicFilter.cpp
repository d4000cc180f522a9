/*
 * Compares filter and topic one slash-separated level at a time, moving an offset through each in
 * step until a level differs or either side runs out.
 */
#include "server/mqtt/topicFilter.hpp"

namespace vantor {

bool MqttTopicMatches(std::string_view filter, std::string_view topic) {
    if (filter.empty() || topic.empty()) {
        return false;
    }
    if (topic.front() == '$' && (filter.front() == '+' || filter.front() == '#')) {
        return false;
    }
    size_t f = 0;
    size_t t = 0;
    while (true) {
        auto fEnd = filter.find('/', f);
        auto tEnd = topic.find('/', t);
        std::string_view fLevel =
            filter.substr(f, fEnd == std::string_view::npos ? std::string_view::npos : fEnd - f);
        // Tested before the topic's level is cut, so it takes in whatever remains; in "a/#/b" it
        // is not last and nothing matches.
        if (fLevel == "#") {
            return fEnd == std::string_view::npos;
        }
        if (t == std::string_view::npos) {
            return false;
        }
        std::string_view tLevel =
            topic.substr(t, tEnd == std::string_view::npos ? std::string_view::npos : tEnd - t);
        if (fLevel != "+" && fLevel != tLevel) {
            return false;
        }
        // Filter "a" against topic "a/b" fails on the tEnd test, so fEnd + 1 is only evaluated
        // while fEnd is a real position.
        if (fEnd == std::string_view::npos || tEnd == std::string_view::npos) {
            if (fEnd == std::string_view::npos && tEnd == std::string_view::npos) {
                return true;
            }
            // "a/#" also matches "a": the filter's next level must be the last and be "#".
            return tEnd == std::string_view::npos && filter.substr(fEnd + 1) == "#";
        }
        f = fEnd + 1;
        t = tEnd + 1;
    }
}

}  // namespace vantor
