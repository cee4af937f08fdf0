// The status lamp pictures: "stop", "starting" and "run".
#pragma once

#include <wx/bitmap.h>

wxBitmap StatusBitmap(const wxString& state);
