#include "app/AppSettings.h"

#include <wx/arrstr.h>
#include <wx/confbase.h>
#include <wx/wxcrt.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>

AppSettings appSettings;

long LeadingInteger(const wxString& text, bool* found) {
    const wxScopedCharBuffer bytes = text.utf8_str();
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(bytes.data(), &end, 10);
    if (found)
        *found = end != bytes.data();
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return value;
}

namespace {

// A name as the toolkit reads it from the file: each "\" taken out, the
// character after it kept.
wxString Unescaped(const wxString& name) {
    wxString result;
    for (auto it = name.begin(); it != name.end(); ++it) {
        if (*it == '\\' && ++it == name.end())
            break;
        result += *it;
    }
    return result;
}

// One line of the settings file, read the way the toolkit's parser reads it.
struct SettingsLine {
    enum class Kind { Other, Header, Key };
    Kind kind = Kind::Other;
    wxString text;
    size_t number = 0;
    wxString name; // a header's group as written, or a key
    wxString id;   // what the toolkit tells them apart by
};

SettingsLine ReadSettingsLine(const wxString& text, size_t number) {
    SettingsLine line;
    line.text = text;
    line.number = number;
    const size_t length = text.length();
    size_t start = 0;
    while (start < length && wxIsspace(text[start]))
        ++start;
    if (start == length || text[start] == ';' || text[start] == '#')
        return line;
    if (text[start] == '[') {
        // An escaped "]" does not end the name; no "]" at all: no header,
        // and the toolkit keeps the group it was in.
        size_t end = start;
        for (;;) {
            ++end;
            if (end < length && text[end] == ']')
                break;
            if (end < length && text[end] == '\\')
                ++end;
            if (end >= length)
                return line;
        }
        line.kind = SettingsLine::Kind::Header;
        line.name = text.substr(start + 1, end - start - 1);
        wxArrayString parts;
        wxSplitPath(parts, "/" + Unescaped(line.name));
        line.id = wxJoin(parts, '/', '\0').Lower();
        return line;
    }
    size_t end = start;
    while (end < length && text[end] != '=') {
        if (text[end] == '\\' && ++end == length)
            break;
        ++end;
    }
    // Without "=" the toolkit keeps the line and makes no key of it.
    if (end >= length)
        return line;
    line.kind = SettingsLine::Kind::Key;
    line.name = Unescaped(text.substr(start, end - start).Trim());
    line.id = line.name.Lower();
    return line;
}

// The lines under one header (or, for the first, above every header).
struct SettingsSection {
    wxString group; // as first named; the lines above every header: empty
    wxString id;
    std::vector<SettingsLine> lines; // the header first, when there is one
    // Past the last key line; 0 without keys.
    size_t KeysEnd() const {
        for (size_t i = lines.size(); i > 0; --i)
            if (lines[i - 1].kind == SettingsLine::Kind::Key)
                return i;
        return 0;
    }
};

} // namespace

wxString MergeRepeatedGroups(const wxString& text, std::vector<RepeatedKey>* repeated) {
    // Lines end at "\n", "\r\n" or "\r", and blank lines go, as in the toolkit.
    std::vector<SettingsSection> sections(1);
    size_t number = 0;
    for (size_t start = 0; start < text.length();) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == wxString::npos)
            end = text.length();
        ++number;
        if (end > start) {
            SettingsLine line = ReadSettingsLine(text.substr(start, end - start), number);
            if (line.kind == SettingsLine::Kind::Header)
                sections.push_back({line.name, line.id, {}});
            sections.back().lines.push_back(std::move(line));
        }
        if (end < text.length() && text[end] == '\r' && end + 1 < text.length() &&
            text[end + 1] == '\n')
            ++end;
        start = end + 1;
    }

    // Which section each group first has, and where each of its keys is first.
    std::map<wxString, size_t> firstSection;
    std::map<wxString, std::map<wxString, size_t>> firstKeyLine;
    bool changed = false;
    for (size_t s = 0; s < sections.size(); ++s) {
        SettingsSection& section = sections[s];
        const bool first = firstSection.emplace(section.id, s).second;
        changed = changed || !first;
        const wxString& group = sections[firstSection[section.id]].group;
        auto& keys = firstKeyLine[section.id];
        std::vector<SettingsLine> kept;
        for (SettingsLine& line : section.lines) {
            if (line.kind == SettingsLine::Kind::Key) {
                const auto [seen, isNew] = keys.emplace(line.id, line.number);
                if (!isNew) {
                    if (repeated)
                        repeated->push_back({line.number, seen->second, group, line.name});
                    changed = true;
                    continue;
                }
            }
            kept.push_back(std::move(line));
        }
        section.lines = std::move(kept);
    }
    if (!changed)
        return text;

    // The keys of a later section, and the lines among them, join the
    // group's first section after its last key; the later header goes, and
    // what follows the last key stays in place.
    std::vector<std::vector<SettingsLine>> joining(sections.size());
    for (size_t s = 1; s < sections.size(); ++s) {
        SettingsSection& section = sections[s];
        const size_t first = firstSection[section.id];
        if (first == s)
            continue;
        const size_t moved = std::max<size_t>(section.KeysEnd(), 1);
        joining[first].insert(joining[first].end(), section.lines.begin() + 1,
                              section.lines.begin() + moved);
        section.lines.erase(section.lines.begin(), section.lines.begin() + moved);
    }
    wxString merged;
    const auto add = [&merged](const SettingsLine& line) { merged << line.text << "\n"; };
    for (size_t s = 0; s < sections.size(); ++s) {
        const std::vector<SettingsLine>& lines = sections[s].lines;
        const size_t keysEnd = sections[s].KeysEnd();
        const size_t joinAt = keysEnd > 0 ? keysEnd : lines.size();
        std::for_each(lines.begin(), lines.begin() + joinAt, add);
        std::for_each(joining[s].begin(), joining[s].end(), add);
        std::for_each(lines.begin() + joinAt, lines.end(), add);
    }
    return merged;
}
