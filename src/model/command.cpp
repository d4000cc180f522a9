/*
 * Turns a payload into either a field map or an error, and gives single fields as text.
 */
#include "model/command.hpp"

#include <utility>

namespace vantor {

std::string Command::Text(std::string_view key) const {
    auto it = fields.find(key);
    // A missing key goes on as a null pointer, since the end iterator must not be dereferenced.
    return json::ToText(it == fields.end() ? nullptr : &it->second);
}

Command ReadCommand(std::string_view payload) {
    Command cmd;
    auto fields = json::ParseMap(payload, json::Extent::Whole);
    if (fields) {
        cmd.fields = std::move(*fields);
    } else {
        cmd.error = fields.error();
    }
    return cmd;
}

}  // namespace vantor
