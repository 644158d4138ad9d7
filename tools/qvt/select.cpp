// Which entries a command works on: names, directory subtrees, shell-style
// patterns and exclusions, matched against entry names with '/' or '\\' as
// separators.
#include <cstdio>
#include <cstring>

#include "tools/qvt/cli.h"

namespace qvt {

namespace {

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// One bracket expression at p (just behind '['); *end receives the position
// behind ']'. A '[' without its ']' is an ordinary character.
bool MatchBracket(const std::string& pattern, size_t p, unsigned char c, size_t* end, bool* valid) {
    size_t i = p;
    bool negate = false;
    if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
        negate = true;
        ++i;
    }
    bool matched = false;
    bool first = true;
    for (; i < pattern.size(); ++i) {
        if (pattern[i] == ']' && !first) {
            *end = i + 1;
            *valid = true;
            return matched != negate;
        }
        first = false;
        unsigned char low = static_cast<unsigned char>(pattern[i]);
        unsigned char high = low;
        if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
            high = static_cast<unsigned char>(pattern[i + 2]);
            i += 2;
        }
        if (c >= low && c <= high) matched = true;
    }
    *valid = false;
    return false;
}

}  // namespace

bool HasPattern(const std::string& text) {
    return text.find_first_of("*?[") != std::string::npos;
}

// '*' matches any run of bytes, separators included (as tar matches names),
// '?' one byte, [...] one byte of a set. Linear backtracking on the last '*'.
bool PatternMatches(const std::string& pattern, const std::string& text) {
    size_t p = 0, t = 0;
    size_t starP = std::string::npos, starT = 0;
    while (t < text.size()) {
        if (p < pattern.size()) {
            char pc = pattern[p];
            if (pc == '*') {
                starP = p++;
                starT = t;
                continue;
            }
            if (pc == '?') {
                ++p;
                ++t;
                continue;
            }
            if (pc == '[') {
                size_t end = 0;
                bool valid = false;
                bool hit = MatchBracket(pattern, p + 1, static_cast<unsigned char>(text[t]), &end, &valid);
                if (valid) {
                    if (hit) {
                        p = end;
                        ++t;
                        continue;
                    }
                } else if (text[t] == '[') {
                    ++p;
                    ++t;
                    continue;
                }
            } else if (pc == text[t] || (IsSeparator(pc) && IsSeparator(text[t]))) {
                ++p;
                ++t;
                continue;
            }
        }
        if (starP == std::string::npos) return false;
        p = starP + 1;
        t = ++starT;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

namespace {

// The name's leading directory parts, shortest first, and the whole name.
std::vector<std::string> Prefixes(const std::string& name) {
    std::vector<std::string> out;
    for (size_t i = 0; i < name.size(); ++i)
        if (IsSeparator(name[i]) && i > 0) out.push_back(name.substr(0, i));
    out.push_back(name);
    return out;
}

std::string BaseName(const std::string& path) {
    size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string WithoutTrailingSeparators(std::string text) {
    while (text.size() > 1 && IsSeparator(text.back())) text.pop_back();
    return text;
}

}  // namespace

bool Excluded(const std::vector<std::string>& patterns, const std::string& name) {
    if (patterns.empty()) return false;
    for (const std::string& prefix : Prefixes(name)) {
        const std::string base = BaseName(prefix);
        for (const std::string& pattern : patterns) {
            const std::string p = WithoutTrailingSeparators(pattern);
            if (PatternMatches(p, prefix) || PatternMatches(p, base)) return true;
        }
    }
    return false;
}

namespace {

std::string WithSlashes(std::string text) {
    for (char& c : text)
        if (c == '\\') c = '/';
    return text;
}

}  // namespace

Selection::Selection(const std::vector<std::string>& operands, const std::vector<std::string>& excludes)
    : operands_(operands), excludes_(excludes), matched_(operands.size(), false) {
    // Plain names are looked up, so a selection of many names costs one
    // lookup per directory level of each entry, not a pass over the names.
    for (size_t i = 0; i < operands_.size(); ++i) {
        const std::string operand = WithoutTrailingSeparators(operands_[i]);
        if (HasPattern(operand))
            patterns_.push_back(i);
        else
            plain_.emplace(WithSlashes(operand), i);
    }
}

bool Selection::Takes(const std::string& name) {
    if (Excluded(excludes_, name)) return false;
    if (operands_.empty()) return true;
    bool taken = false;
    const std::vector<std::string> prefixes = Prefixes(name);
    // The operand names the entry itself or a directory above it.
    for (const std::string& prefix : prefixes) {
        auto range = plain_.equal_range(WithSlashes(prefix));
        for (auto it = range.first; it != range.second; ++it) {
            matched_[it->second] = true;
            taken = true;
        }
    }
    for (size_t i : patterns_) {
        const std::string operand = WithoutTrailingSeparators(operands_[i]);
        for (const std::string& prefix : prefixes) {
            if (PatternMatches(operand, prefix)) {
                matched_[i] = true;
                taken = true;
                break;
            }
        }
    }
    return taken;
}

std::vector<std::string> Selection::Unmatched() const {
    std::vector<std::string> out;
    for (size_t i = 0; i < operands_.size(); ++i)
        if (!matched_[i]) out.push_back(operands_[i]);
    return out;
}

std::string Printable(const std::string& text) {
    // Valid UTF-8 passes; control bytes, C1 controls and bytes that are not
    // UTF-8 become \xHH, so no name can move the cursor or change the
    // terminal, and a NUL inside a name stays visible.
    std::string out;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    char buffer[8];
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = s[i];
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            continue;
        }
        size_t len = 0;
        if (c >= 0xC2 && c <= 0xDF)
            len = 2;
        else if ((c & 0xF0) == 0xE0)
            len = 3;
        else if (c >= 0xF0 && c <= 0xF4)
            len = 4;
        bool valid = len > 0 && i + len <= n;
        for (size_t k = 1; valid && k < len; ++k) valid = (s[i + k] & 0xC0) == 0x80;
        // U+0080..U+009F are controls as well.
        if (valid && len == 2 && c == 0xC2 && s[i + 1] < 0xA0) valid = false;
        if (valid) {
            out.append(text, i, len);
            i += len - 1;
            continue;
        }
        std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
        out += buffer;
    }
    return out;
}

}  // namespace qvt
