#pragma once
// The XML of the movie's ExternalInterface: calls in both directions.
//   <invoke name="f" returntype="xml"><arguments><string>text</string><number>5</number>
//   <true/><null/>...</arguments></invoke>
#include <string>
#include <string_view>
#include <vector>

namespace tav::ui {

struct FlashArg {
    std::string kind;  // element name: "string", "number", "true", "false", "null", "undefined", "object", "array"
    std::string text;  // its text; empty for elements without text
};

struct FlashInvoke {
    std::string name;  // the "name" attribute as sent
    std::vector<FlashArg> args;

    // The text of the index-th argument of this kind; empty when there is none.
    std::string Nth(std::string_view kind, size_t index = 0) const;
    // The first argument's kind; empty when there are no arguments.
    std::string FirstKind() const;
};

// False when the text is not XML whose root is "invoke".
bool ParseFlashInvoke(std::string_view xml, FlashInvoke* out);

// A call with string arguments; names and texts are escaped, so any text arrives as it is.
std::string BuildFlashInvoke(std::string_view name, const std::vector<std::string>& stringArgs);

std::string EscapeXml(std::string_view text);

// Leading decimal number of a text, as the classic text-to-integer conversion reads it:
// blanks skipped, an optional sign, digits up to the first other character; 0 when none.
int DecimalValue(std::string_view text);

}  // namespace tav::ui
