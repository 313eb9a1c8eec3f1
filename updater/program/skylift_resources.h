// The updater's own resources: its translation table (174), the licence agreement (130) and its
// English string resources, carried in the program file (updater/program/resources/, embedded by
// the build) beside the shared and the client's tables (119, 161), whose texts it uses too.
#pragma once

#include "platform/win_types.h"

#include <vector>

// Registers the tables, the licence text and the English strings. Call once at start-up, before
// the language is applied. Links from the library corvane_skylift_resources.
void RegisterSkyliftResources();

// The translation tables of the updater in the order they are joined: 119, 161, 174.
const std::vector<UINT>& GetSkyliftTranslationTables();

// The licence agreement, a "TEXT" resource in UTF-8.
constexpr UINT kLicenseTextResource = 130;

namespace SkyliftStrings {
constexpr UINT ProgramTitle = 128;
} // namespace SkyliftStrings
