// ExternalInterface XML from the movie player, read as the room view reads its calls. A
// call built from the names and texts read comes back the same through the reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "platform/ui/FlashXml.h"

using namespace tav::ui;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view xml(reinterpret_cast<const char*>(data), size);
    FlashInvoke call;
    if (!ParseFlashInvoke(xml, &call)) return 0;
    (void)call.FirstKind();
    std::vector<std::string> texts;
    for (const FlashArg& arg : call.args) {
        (void)DecimalValue(arg.text);
        texts.push_back(arg.text);
    }
    (void)call.Nth("string", 1);
    FlashInvoke back;
    FUZZ_CHECK(ParseFlashInvoke(BuildFlashInvoke(call.name, texts), &back), "a built call parses");
    FUZZ_CHECK(back.name == call.name, "a built call keeps its name");
    FUZZ_CHECK(back.args.size() == texts.size(), "a built call keeps its arguments");
    for (size_t i = 0; i < texts.size(); ++i) FUZZ_CHECK(back.args[i].text == texts[i], "a built call keeps its texts");
    return 0;
}
