// The version of tarvex-cli's JSON output.
#pragma once

// Every JSON object a command prints starts with "schema_version": this
// number. It grows by one whenever a key is renamed or removed or changes its
// type; keys added keep it. docs/tarvex-cli.schema.json describes every
// object, and the tests check real output against it.
inline constexpr int kJsonSchemaVersion = 1;
