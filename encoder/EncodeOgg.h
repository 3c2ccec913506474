// Compressing one sample through the external Ogg Vorbis encoder (oggenc).
#pragma once

#include <string>
#include <vector>

// The encoder to run: oggenc in the application folder when one stands
// there, else the oggenc found on PATH, else the application folder's path
// (whose start then fails with "No such file or directory").
std::string EncoderPath();

// The encoder's arguments for one sample, in the order it receives them.
std::vector<std::string> EncoderArguments(const std::string& encoder, const std::string& basePath, float quality,
                                          int sampleRate, bool sixteenBit, char decimalSeparator);

// The raw input file's bytes for a sample: 8-bit values unchanged, 16-bit
// values with their top bit inverted (offset-binary to signed), an odd final
// byte as it is. Works in place.
void ToEncoderPcm(unsigned char* data, int size, bool sixteenBit);
