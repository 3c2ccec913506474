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

// Quality and level figures, the one formatter of the window, the command
// line and the notes the core writes. Text for people takes the user's
// separator; JSON and the encoder's argument take '.'. None of these depends
// on the process's C locale.

// The quality as typed: the shortest decimal that reads back as the same
// float ("3.3", not the double nearest the float, "3.29999995231628").
std::string FormatQuality(float quality, char separator);
// The same decimal as a number, for JSON (3.3 prints as 3.3).
double QualityNumber(float quality);
// A level with one decimal and its unit: "31.2 dB", "-6.0 dB"; +infinity
// (an exact copy) is "exact", -infinity "-inf dB", not a number "-".
std::string FormatDb(double db, char separator);
// A figure for JSON: rounded to `decimals` places.
double RoundTo(double value, int decimals);
