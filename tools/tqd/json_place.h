// json_place.h - where in a JSON text a place is, for error lines of the
// form FILE:LINE: a path of member names and list indexes from the top, and
// the line it starts on.

#ifndef TQD_JSON_PLACE_H
#define TQD_JSON_PLACE_H

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tqd::json_place {

// Where in the file a place is: object member names and list indexes
// from the top.
struct Step {
  std::string key;   // a member, or
  size_t index = 0;  // when key is empty, a list element
};
using Path = std::vector<Step>;

Path extend(Path path, std::string key);
Path extend(Path path, size_t index);

// The 1-based line of the character at pos.
int line_of(const std::string &text, size_t pos);

// The position of the place path names in text (which is known to parse):
// a member's name, or a list element's first character. npos when the text
// does not have it.
size_t locate(const std::string &text, const Path &path);

// "file:LINE" of the place path names, or "file" when it is not found.
std::string where(const std::string &file, const std::string &text, const Path &path);

// Reads and parses the JSON file at path into text and root. On failure
// error is one line: "PATH: is a directory, not KIND", "PATH: cannot read
// NOUN: REASON", "PATH:LINE: invalid JSON: WHAT" or "PATH: invalid JSON:
// WHAT" (kind: "a schema file", noun: "schema", say).
bool read_file(const std::string &path, const char *kind, const char *noun, std::string &text,
               nlohmann::json &root, std::string &error);

}  // namespace tqd::json_place

#endif  // TQD_JSON_PLACE_H
