// Three kinds of statics that g++ would otherwise share between loaded copies.
#include "tav/VelaMusicLibs.h"

namespace {
// Set writes each of the three statics and each getter reads one of them back, so a loader of two
// copies can tell which ones were shared.
int g_namespaceStatic = 0;
}

inline int& InlineCounter() {
    static int value = 0;
    return value;
}

template <class T>
struct Holder {
    static T value;
};
template <class T>
T Holder<T>::value{};

extern "C" {
struct IsolationTable {
    void (*Set)(int);
    int (*GetNamespaceStatic)();
    int (*GetInlineStatic)();
    int (*GetTemplateStatic)();
};

static void Set(int v) {
    g_namespaceStatic = v;
    InlineCounter() = v;
    Holder<int>::value = v;
}
static int GetNamespaceStatic() { return g_namespaceStatic; }
static int GetInlineStatic() { return InlineCounter(); }
static int GetTemplateStatic() { return Holder<int>::value; }

static IsolationTable g_table = {Set, GetNamespaceStatic, GetInlineStatic, GetTemplateStatic};

}

// The exported entry point returns this copy's table, whose getters read this copy's statics.
TAV_ENGINE_EXPORT void* VelaMusicLibsFunc() { return &g_table; }
