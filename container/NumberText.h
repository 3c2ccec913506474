// Numbers as the user reads and types them: the general format with 15
// significant digits and the user's decimal separator.
#pragma once

#include <string>

// The decimal separator of the user's regional settings (LC_NUMERIC / LANG).
char UserDecimalSeparator();

// General format, 15 significant digits: trailing zeros dropped, fixed
// notation for 0.0001 <= |v| < 1e15 and for zero, else d.dddE[-]x.
std::string FormatGeneral(double value, char separator);

// Optional blanks, optional sign, digits with at most one separator, an
// optional exponent, optional blanks. Returns false when the text does not
// parse (value is then 0).
bool ParseGeneral(const std::string& text, char separator, double& value);
