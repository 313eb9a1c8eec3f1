// The client's own resources: its translation tables and its English string resources, carried
// in the program file (app/resources/, embedded by the build) and registered at start-up.
#pragma once

#include "platform/win_types.h"

// Registers the "TEXT" tables 119 and 161 and the client's English string resources (the ids
// below). Call once at start-up, before ApplyLanguage: a language module loaded by it then
// replaces the English strings. Links from the library corvane_client_resources.
void RegisterClientResources();

// Ids of the client's string resources. The status-bar prompt of a command is the string of the
// command's id ("prompt\ntooltip"); menu texts have their own ids.
namespace ClientStrings {
constexpr UINT ProgramTitle = 128;

constexpr UINT MenuFile = 20001;
constexpr UINT MenuOpenUrl = 20002;
constexpr UINT MenuServerList = 20003;
constexpr UINT MenuImport = 20004;
constexpr UINT MenuExport = 20005;
constexpr UINT MenuExit = 20006;
constexpr UINT MenuView = 20011;
constexpr UINT MenuServerManager = 20012;
constexpr UINT MenuTransfers = 20013;
constexpr UINT MenuQuickConnect = 20014;
constexpr UINT MenuLogWindow = 20019;
constexpr UINT MenuStatusBar = 20015;
constexpr UINT MenuResetLayout = 20016;
constexpr UINT MenuSkin = 20017;
constexpr UINT MenuOptions = 20018;
constexpr UINT MenuHelp = 20021;
constexpr UINT MenuCheckForUpdates = 20022;
constexpr UINT MenuAbout = 20023;
} // namespace ClientStrings
