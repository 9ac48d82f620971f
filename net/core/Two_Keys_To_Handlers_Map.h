#pragma once
// Handler lists addressed by two small keys. Removal is two steps: an entry is
// marked (its handler cleared, walks skip it) and later purged, so a walk over
// a list is never disturbed by a removal.
#include <cstdint>
#include <vector>

#include "net/core/Object.h"

class Two_Keys_To_Handlers_Map : public Object {
public:
    static constexpr int32_t kMaxFirstKey = 29999;
    static constexpr int32_t kMaxSecondKey = 23999;

    class Basic_Hanlder_Info : public Object {
    public:
        Basic_Hanlder_Info(Object* h, int32_t prio) : handler(h), priority(prio) {}
        Object* handler;  // not counted; null = marked removed
        int32_t priority;
    };

    // Empty, one entry, or an ordered list (descending priority, equal ones in
    // order of addition). A cell that became a list stays a list.
    struct Cell {
        Basic_Hanlder_Info* single = nullptr;
        std::vector<Basic_Hanlder_Info*>* list = nullptr;
        bool empty() const { return !single && (!list || list->empty()); }
        size_t size() const { return single ? 1 : (list ? list->size() : 0); }
        Basic_Hanlder_Info* at(size_t i) const { return single ? single : (*list)[i]; }
    };

    Two_Keys_To_Handlers_Map(int32_t rows, int32_t columns);
    ~Two_Keys_To_Handlers_Map() override;

    int32_t rows() const { return rows_; }
    int32_t columns() const { return columns_; }
    Cell* get_cell(int32_t k1, int32_t k2);
    bool is_valid_key(int32_t k1, int32_t k2) const { return k1 >= 0 && k1 < rows_ && k2 >= 0 && k2 < columns_; }
    static bool is_legal_key(int32_t k1, int32_t k2) {
        return k1 >= 0 && k1 <= kMaxFirstKey && k2 >= 0 && k2 <= kMaxSecondKey;
    }

    // Each returns 0, or -1 when the keys are not legal. Re-adding a handler to a
    // cell replaces its entry.
    int add_handler(int32_t k1, int32_t k2, Object* handler, int32_t priority);
    int add_handler_to_row(int32_t k1, Object* handler, int32_t priority);
    int add_handler_to_column(int32_t k2, Object* handler, int32_t priority);

    // Null handler: every entry.
    void mark_removed(int32_t k1, int32_t k2, Object* handler);
    void mark_removed_in_row(int32_t k1, Object* handler);
    void mark_removed_in_column(int32_t k2, Object* handler);
    void mark_removed_everywhere(Object* handler);

    // Remove and release entries of the handler and every marked entry.
    void purge(int32_t k1, int32_t k2, Object* handler);
    void purge_row(int32_t k1, Object* handler);
    void purge_column(int32_t k2, Object* handler);
    void purge_everywhere(Object* handler);

    void clear_cell(int32_t k1, int32_t k2);
    void clear_row(int32_t k1);
    void clear_column(int32_t k2);

    // Live handlers of a cell, each with a reference held; for walks that call
    // out (the caller releases them).
    void snapshot(int32_t k1, int32_t k2, std::vector<Basic_Hanlder_Info*>& out);

private:
    void grow_to(int32_t k1, int32_t k2);
    void resize(int32_t rows, int32_t columns);
    void insert(Cell& cell, Object* handler, int32_t priority);
    static void mark_cell(Cell& cell, Object* handler);
    static void purge_cell(Cell& cell, Object* handler);
    static void clear(Cell& cell);

    int32_t rows_;
    int32_t columns_;
    std::vector<std::vector<Cell>> cells_;
};
