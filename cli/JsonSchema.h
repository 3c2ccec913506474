// The version of tarvex-cli's JSON output, and the object every command
// prints for a file it failed on.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

// Every JSON object a command prints starts with "schema_version": this
// number. It grows by one whenever a key is renamed or removed or changes its
// type or meaning; keys added keep it. docs/tarvex-cli.schema.json describes
// every object, and the tests check real output against it.
inline constexpr int kJsonSchemaVersion = 3;

// What any command prints for a file it failed on: {"schema_version",
// "file", "error"}.
inline nlohmann::ordered_json ErrorJson(const std::string& file, const std::string& error) {
    return {{"schema_version", kJsonSchemaVersion}, {"file", file}, {"error", error}};
}
