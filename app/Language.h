// The interface languages the settings file can name.
#pragma once

#include <wx/string.h>

// wxLANGUAGE_DEFAULT (the system's language) for a name not in the table.
int LanguageFromName(const wxString& name);
// Empty for a code not in the table.
wxString NameFromLanguage(int language);
