// json_place.cpp - finding a place of a JSON text that is known to parse.

#include "json_place.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "paths.h"

namespace tqd::json_place {

Path extend(Path path, std::string key) {
  path.push_back({std::move(key), 0});
  return path;
}
Path extend(Path path, size_t index) {
  path.push_back({"", index});
  return path;
}

namespace {

// --- finding a place in the JSON text (known to parse) -------------------------

size_t skip_space(const std::string &text, size_t pos) {
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) pos++;
  return pos;
}

// The end of the string that starts at pos (its opening quote).
size_t skip_string(const std::string &text, size_t pos) {
  for (pos++; pos < text.size() && text[pos] != '"'; pos++)
    if (text[pos] == '\\') pos++;
  return pos + 1;
}

// The end of the value that starts at pos.
size_t skip_value(const std::string &text, size_t pos) {
  if (pos >= text.size()) return pos;
  if (text[pos] == '"') return skip_string(text, pos);
  if (text[pos] != '{' && text[pos] != '[') {
    while (pos < text.size() && !std::strchr(",]} \t\r\n", text[pos])) pos++;
    return pos;
  }
  int depth = 0;
  for (; pos < text.size(); pos++) {
    const char c = text[pos];
    if (c == '"') {
      pos = skip_string(text, pos) - 1;
    } else if (c == '{' || c == '[') {
      depth++;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return pos + 1;
    }
  }
  return pos;
}

}  // namespace

int line_of(const std::string &text, size_t pos) {
  int line = 1;
  for (size_t i = 0; i < pos && i < text.size(); i++)
    if (text[i] == '\n') line++;
  return line;
}

// The position of the place path names: a member's name, or a list
// element's first character. npos when the text does not have it.
size_t locate(const std::string &text, const Path &path) {
  size_t pos = skip_space(text, 0), found = pos;
  for (const Step &step : path) {
    if (pos >= text.size()) return std::string::npos;
    const char open = step.key.empty() ? '[' : '{';
    if (text[pos] != open) return std::string::npos;
    pos = skip_space(text, pos + 1);
    for (size_t i = 0;; i++) {
      if (pos >= text.size() || text[pos] == ']' || text[pos] == '}') return std::string::npos;
      size_t value = pos;
      bool match;
      if (step.key.empty()) {
        match = i == step.index;
      } else {
        const size_t end = skip_string(text, pos);
        match = text.compare(pos + 1, end - pos - 2, step.key) == 0;
        value = skip_space(text, end);
        if (value < text.size() && text[value] == ':') value = skip_space(text, value + 1);
      }
      if (match) {
        found = pos;
        pos = value;
        break;
      }
      pos = skip_space(text, skip_value(text, value));
      if (pos < text.size() && text[pos] == ',') pos = skip_space(text, pos + 1);
    }
  }
  return found;
}

std::string where(const std::string &file, const std::string &text, const Path &path) {
  const size_t pos = locate(text, path);
  return pos == std::string::npos ? file : file + ":" + std::to_string(line_of(text, pos));
}

bool read_file(const std::string &path, const char *kind, const char *noun, std::string &text,
               nlohmann::json &root, std::string &error) {
  const Fd fd = open_trusted_file(path, kind, noun, error);
  if (!fd.ok()) return false;
  text.clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = path + ": cannot read " + noun + ": " + std::strerror(errno);
      return false;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  try {
    root = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error &e) {
    // e.byte is the 1-based position of the character that failed.
    std::string what = e.what();
    const size_t cut = what.find(": ", what.find("parse error"));
    if (cut != std::string::npos) what = what.substr(cut + 2);
    error = path + ":" + std::to_string(line_of(text, e.byte ? e.byte - 1 : 0)) +
            ": invalid JSON: " + what;
    return false;
  } catch (const nlohmann::json::exception &e) {
    // A number too large for a double, for one.
    error = path + ": invalid JSON: " + e.what();
    return false;
  }
  return true;
}

}  // namespace tqd::json_place
