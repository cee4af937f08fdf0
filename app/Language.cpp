/*
 * Converts between settings-file language names and toolkit codes by scanning one shared table in
 * both directions.
 */
#include "app/Language.h"

#include <wx/intl.h>

namespace {

struct LanguageRow {
    const char* name;
    int code;
};

const LanguageRow languageTable[] = {
    {"english", wxLANGUAGE_ENGLISH},
    {"russian", wxLANGUAGE_RUSSIAN},
    {"ukrainian", wxLANGUAGE_UKRAINIAN},
};

} // namespace

int LanguageFromName(const wxString& name) {
    // Table names must stay lower case: "Russian" is lowered here to match "russian".
    const wxString lower = name.Lower();
    for (const LanguageRow& row : languageTable)
        if (lower == row.name)
            return row.code;
    return wxLANGUAGE_DEFAULT;
}

wxString NameFromLanguage(int language) {
    for (const LanguageRow& row : languageTable)
        if (row.code == language)
            return row.name;
    // SaveConfig stores this empty name for wxLANGUAGE_DEFAULT, and LanguageFromName turns it back
    // into the default.
    return wxString();
}
