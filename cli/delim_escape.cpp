/*
 * Decodes backslash escapes in delimiter text through the shared qv5 decoder, supplying the
 * callback that turns a character name into a code point. Both public functions pass the same
 * callback, so a name means the same character in either. The callback searches a fixed alias
 * table first and turns to the on-demand module only for a name the table does not hold. The
 * symbol resolved from that module is the one piece of state kept between calls.
 */
#include "cli/delim_escape.hpp"

#include <cctype>

#include "cli/cli.hpp"
#include "core/escape.hpp"

namespace qv5::cli {

namespace {

// Names of control characters. They have no name of their own in the
// character table, only aliases, which the name escape accepts as well.
struct ControlAlias {
  // Must be upper case: the lookup folds the typed name to upper case and then compares exactly,
  // so an entry with a lower-case letter could not match.
  const char* name;
  // Several entries may share a code point: LF, NL and EOL all give 0x0A.
  char32_t cp;
};
// Besides the control characters it holds the short names SP, NBSP and SHY. BELL is absent on
// purpose of meaning: in Unicode that name belongs to U+1F514, not to the control character 0x07,
// which is reached as ALERT or BEL.
constexpr ControlAlias kControlAliases[] = {
    {"NULL", 0x00}, {"NUL", 0x00}, {"START OF HEADING", 0x01}, {"SOH", 0x01},
    {"START OF TEXT", 0x02}, {"STX", 0x02}, {"END OF TEXT", 0x03}, {"ETX", 0x03},
    {"END OF TRANSMISSION", 0x04}, {"EOT", 0x04}, {"ENQUIRY", 0x05}, {"ENQ", 0x05},
    {"ACKNOWLEDGE", 0x06}, {"ACK", 0x06}, {"ALERT", 0x07}, {"BEL", 0x07},
    {"BACKSPACE", 0x08}, {"BS", 0x08}, {"CHARACTER TABULATION", 0x09},
    {"HORIZONTAL TABULATION", 0x09}, {"HT", 0x09}, {"TAB", 0x09}, {"LINE FEED", 0x0A},
    {"NEW LINE", 0x0A}, {"END OF LINE", 0x0A}, {"LF", 0x0A}, {"NL", 0x0A}, {"EOL", 0x0A},
    {"LINE TABULATION", 0x0B}, {"VERTICAL TABULATION", 0x0B}, {"VT", 0x0B},
    {"FORM FEED", 0x0C}, {"FF", 0x0C}, {"CARRIAGE RETURN", 0x0D}, {"CR", 0x0D},
    {"SHIFT OUT", 0x0E}, {"LOCKING-SHIFT ONE", 0x0E}, {"SO", 0x0E}, {"SHIFT IN", 0x0F},
    {"LOCKING-SHIFT ZERO", 0x0F}, {"SI", 0x0F}, {"DATA LINK ESCAPE", 0x10}, {"DLE", 0x10},
    {"DEVICE CONTROL ONE", 0x11}, {"DC1", 0x11}, {"DEVICE CONTROL TWO", 0x12}, {"DC2", 0x12},
    {"DEVICE CONTROL THREE", 0x13}, {"DC3", 0x13}, {"DEVICE CONTROL FOUR", 0x14},
    {"DC4", 0x14}, {"NEGATIVE ACKNOWLEDGE", 0x15}, {"NAK", 0x15}, {"SYNCHRONOUS IDLE", 0x16},
    {"SYN", 0x16}, {"END OF TRANSMISSION BLOCK", 0x17}, {"ETB", 0x17}, {"CANCEL", 0x18},
    {"CAN", 0x18}, {"END OF MEDIUM", 0x19}, {"EOM", 0x19}, {"SUBSTITUTE", 0x1A},
    {"SUB", 0x1A}, {"ESCAPE", 0x1B}, {"ESC", 0x1B}, {"INFORMATION SEPARATOR FOUR", 0x1C},
    {"FILE SEPARATOR", 0x1C}, {"FS", 0x1C}, {"INFORMATION SEPARATOR THREE", 0x1D},
    {"GROUP SEPARATOR", 0x1D}, {"GS", 0x1D}, {"INFORMATION SEPARATOR TWO", 0x1E},
    {"RECORD SEPARATOR", 0x1E}, {"RS", 0x1E}, {"INFORMATION SEPARATOR ONE", 0x1F},
    {"UNIT SEPARATOR", 0x1F}, {"US", 0x1F}, {"SP", 0x20}, {"DELETE", 0x7F}, {"DEL", 0x7F},
    {"PADDING CHARACTER", 0x80}, {"PAD", 0x80}, {"HIGH OCTET PRESET", 0x81}, {"HOP", 0x81},
    {"BREAK PERMITTED HERE", 0x82}, {"BPH", 0x82}, {"NO BREAK HERE", 0x83}, {"NBH", 0x83},
    {"INDEX", 0x84}, {"IND", 0x84}, {"NEXT LINE", 0x85}, {"NEL", 0x85},
    {"START OF SELECTED AREA", 0x86}, {"SSA", 0x86}, {"END OF SELECTED AREA", 0x87},
    {"ESA", 0x87}, {"CHARACTER TABULATION SET", 0x88}, {"HTS", 0x88},
    {"CHARACTER TABULATION WITH JUSTIFICATION", 0x89}, {"HTJ", 0x89},
    {"LINE TABULATION SET", 0x8A}, {"VTS", 0x8A}, {"PARTIAL LINE FORWARD", 0x8B},
    {"PARTIAL LINE DOWN", 0x8B}, {"PLD", 0x8B}, {"PARTIAL LINE BACKWARD", 0x8C},
    {"PARTIAL LINE UP", 0x8C}, {"PLU", 0x8C}, {"REVERSE LINE FEED", 0x8D},
    {"REVERSE INDEX", 0x8D}, {"RI", 0x8D}, {"SINGLE SHIFT TWO", 0x8E},
    {"SINGLE-SHIFT-2", 0x8E}, {"SS2", 0x8E}, {"SINGLE SHIFT THREE", 0x8F},
    {"SINGLE-SHIFT-3", 0x8F}, {"SS3", 0x8F}, {"DEVICE CONTROL STRING", 0x90}, {"DCS", 0x90},
    {"PRIVATE USE ONE", 0x91}, {"PRIVATE USE-1", 0x91}, {"PU1", 0x91},
    {"PRIVATE USE TWO", 0x92}, {"PRIVATE USE-2", 0x92}, {"PU2", 0x92},
    {"SET TRANSMIT STATE", 0x93}, {"STS", 0x93}, {"CANCEL CHARACTER", 0x94}, {"CCH", 0x94},
    {"MESSAGE WAITING", 0x95}, {"MW", 0x95}, {"START OF GUARDED AREA", 0x96},
    {"START OF PROTECTED AREA", 0x96}, {"SPA", 0x96}, {"END OF GUARDED AREA", 0x97},
    {"END OF PROTECTED AREA", 0x97}, {"EPA", 0x97}, {"START OF STRING", 0x98}, {"SOS", 0x98},
    {"SINGLE GRAPHIC CHARACTER INTRODUCER", 0x99}, {"SGC", 0x99},
    {"SINGLE CHARACTER INTRODUCER", 0x9A}, {"SCI", 0x9A},
    {"CONTROL SEQUENCE INTRODUCER", 0x9B}, {"CSI", 0x9B}, {"STRING TERMINATOR", 0x9C},
    {"ST", 0x9C}, {"OPERATING SYSTEM COMMAND", 0x9D}, {"OSC", 0x9D},
    {"PRIVACY MESSAGE", 0x9E}, {"PM", 0x9E}, {"APPLICATION PROGRAM COMMAND", 0x9F},
    {"APC", 0x9F}, {"NBSP", 0xA0}, {"SHY", 0xAD},
};

// The character of a name, in any letter case; -1 when there is none.
long lookup_name(std::string_view text) {
  // A copy is needed twice over: the letters are changed in place, and a string_view need not end
  // in the NUL that the C-style lookup below reads up to.
  std::string name(text);
  // The cast to unsigned char matters for bytes from 0x80 up, since toupper is undefined for a
  // negative char.
  for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A hit here avoids loading the module: \N{tab} becomes TAB and returns 9 at once.
  for (const ControlAlias& a : kControlAliases)
    if (name == a.name) return static_cast<long>(a.cp);
  // A NUL inside the name would cut it short in c_str(), so that "SPACE", a NUL and more text
  // would be looked up as plain SPACE.
  if (name.empty() || name.find('\0') != std::string::npos) return -1;
  // The character table (ICU) is loaded only when a name is looked up.
  static const auto from_name = reinterpret_cast<CharFromNameFn>(
      more_symbol(QV5_CLI_MORE_CHAR_SYMBOL, "a character name in \\N{...}"));
  // The pointer is resolved once per process. If more_symbol throws ModuleUnavailable, the static
  // stays uninitialised and the next lookup tries again.
  return from_name(name.c_str());
}

}  // namespace

// The qv5:: qualifier is required here and below: an unqualified call would find the one-argument
// function of this namespace, which hides the shared one.
std::u32string unicode_escape_decode(std::string_view text) {
  return qv5::unicode_escape_decode(text, &lookup_name);
}

// Takes the same names as the function above, but returns bytes, so a name can be found and its
// character still be refused for lying above 0xFF.
std::string decode_delimiter(std::string_view text) { return qv5::decode_delimiter(text, &lookup_name); }

}  // namespace qv5::cli
