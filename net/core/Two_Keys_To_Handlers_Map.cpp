/*
 * Keeps a grid of handler cells indexed by two keys, growing it by doubling when a legal key falls
 * outside. Each cell holds one entry or a priority-ordered list of reference-counted entries.
 * Every add first purges that handler's earlier entry from the cell. Removal nulls an entry's
 * handler, and a later purge releases it. Snapshot hands out referenced entries, so a walk
 * survives both marking and purging.
 */
#include "net/core/Two_Keys_To_Handlers_Map.h"

using Info = Two_Keys_To_Handlers_Map::Basic_Hanlder_Info;

// Both dimensions are at least 1, which grow_to needs: doubling zero would never reach the key.
Two_Keys_To_Handlers_Map::Two_Keys_To_Handlers_Map(int32_t rows, int32_t columns)
    : rows_(rows < 1 ? 1 : rows), columns_(columns < 1 ? 1 : columns) {
    cells_.assign(size_t(rows_), std::vector<Cell>(size_t(columns_)));
}

Two_Keys_To_Handlers_Map::~Two_Keys_To_Handlers_Map() {
    for (auto& row : cells_)
        for (Cell& c : row) {
            // clear releases the entries, but the list vector outlives emptying and is deleted
            // here.
            clear(c);
            delete c.list;
        }
}

Two_Keys_To_Handlers_Map::Cell* Two_Keys_To_Handlers_Map::get_cell(int32_t k1, int32_t k2) {
    return is_valid_key(k1, k2) ? &cells_[size_t(k1)][size_t(k2)] : nullptr;
}

void Two_Keys_To_Handlers_Map::resize(int32_t rows, int32_t columns) {
    // Cells move by value: entries and lists keep their pointers.
    for (auto& row : cells_) row.resize(size_t(columns));
    cells_.resize(size_t(rows), std::vector<Cell>(size_t(columns)));
    rows_ = rows;
    columns_ = columns;
}

void Two_Keys_To_Handlers_Map::grow_to(int32_t k1, int32_t k2) {
    // Doubling from the current size: 4 rows and key 9 grow to 16 rows, since 8 does not exceed 9.
    int32_t rows = rows_, columns = columns_;
    while (k1 >= rows) rows *= 2;
    while (k2 >= columns) columns *= 2;
    if (rows != rows_ || columns != columns_) resize(rows, columns);
}

void Two_Keys_To_Handlers_Map::insert(Cell& cell, Object* handler, int32_t priority) {
    auto* info = new Info(handler, priority);
    // The first entry of an empty cell is kept alone; a second one turns the cell into a list
    // holding both.
    if (!cell.single && !cell.list) {
        cell.single = info;
        return;
    }
    if (!cell.list) {
        cell.list = new std::vector<Info*>{cell.single};
        cell.single = nullptr;
    }
    auto& list = *cell.list;
    // Skipping entries of equal or higher priority places the new one after its equals. With
    // priorities 5, 3, 3, a new 3 goes fourth and a new 4 goes second.
    auto it = list.begin();
    while (it != list.end() && (*it)->priority >= priority) ++it;
    list.insert(it, info);
}

void Two_Keys_To_Handlers_Map::mark_cell(Cell& cell, Object* handler) {
    for (size_t i = 0; i < cell.size(); ++i) {
        Info* info = cell.at(i);
        // Entries stay in place, so the indexes of a running walk remain valid.
        if (!handler || info->handler == handler) info->handler = nullptr;
    }
}

// With a null handler argument, only entries whose handler is already null match. A single-entry
// cell has no list, so it returns after its one check.
void Two_Keys_To_Handlers_Map::purge_cell(Cell& cell, Object* handler) {
    if (cell.single) {
        if (!cell.single->handler || cell.single->handler == handler) {
            Info* info = cell.single;
            cell.single = nullptr;
            info->remove_ref();
        }
        return;
    }
    if (!cell.list) return;
    auto& list = *cell.list;
    for (auto it = list.begin(); it != list.end();) {
        if (!(*it)->handler || (*it)->handler == handler) {
            Info* info = *it;
            it = list.erase(it);
            info->remove_ref();
        } else {
            ++it;
        }
    }
}

void Two_Keys_To_Handlers_Map::clear(Cell& cell) {
    if (cell.single) {
        Info* info = cell.single;
        cell.single = nullptr;
        info->remove_ref();
    }
    if (cell.list) {
        std::vector<Info*> old;
        // Swapping the entries out first leaves the cell empty before any release runs. The list
        // object stays allocated, so the cell remains a list.
        old.swap(*cell.list);
        for (Info* info : old) info->remove_ref();
    }
}

int Two_Keys_To_Handlers_Map::add_handler(int32_t k1, int32_t k2, Object* handler, int32_t priority) {
    if (!is_legal_key(k1, k2)) return -1;
    grow_to(k1, k2);
    Cell& cell = cells_[size_t(k1)][size_t(k2)];
    // Purging first drops this handler's earlier entry, and any marked ones, so a re-add replaces
    // rather than duplicates.
    purge_cell(cell, handler);
    insert(cell, handler, priority);
    return 0;
}

int Two_Keys_To_Handlers_Map::add_handler_to_row(int32_t k1, Object* handler, int32_t priority) {
    if (!is_legal_key(k1, 0)) return -1;
    grow_to(k1, 0);
    // Only the columns that exist now receive the handler; cells added later by growth start
    // empty.
    for (Cell& cell : cells_[size_t(k1)]) {
        purge_cell(cell, handler);
        insert(cell, handler, priority);
    }
    return 0;
}

int Two_Keys_To_Handlers_Map::add_handler_to_column(int32_t k2, Object* handler, int32_t priority) {
    if (!is_legal_key(0, k2)) return -1;
    grow_to(0, k2);
    // Likewise, only the rows that exist now receive the handler.
    for (auto& row : cells_) {
        purge_cell(row[size_t(k2)], handler);
        insert(row[size_t(k2)], handler, priority);
    }
    return 0;
}

void Two_Keys_To_Handlers_Map::mark_removed(int32_t k1, int32_t k2, Object* handler) {
    if (Cell* c = get_cell(k1, k2)) mark_cell(*c, handler);
}

void Two_Keys_To_Handlers_Map::mark_removed_in_row(int32_t k1, Object* handler) {
    if (k1 < 0 || k1 >= rows_) return;
    for (Cell& c : cells_[size_t(k1)]) mark_cell(c, handler);
}

void Two_Keys_To_Handlers_Map::mark_removed_in_column(int32_t k2, Object* handler) {
    if (k2 < 0 || k2 >= columns_) return;
    for (auto& row : cells_) mark_cell(row[size_t(k2)], handler);
}

void Two_Keys_To_Handlers_Map::mark_removed_everywhere(Object* handler) {
    // A null handler is ignored here, so one call cannot mark the whole map.
    if (!handler) return;
    for (auto& row : cells_)
        for (Cell& c : row) mark_cell(c, handler);
}

void Two_Keys_To_Handlers_Map::purge(int32_t k1, int32_t k2, Object* handler) {
    if (Cell* c = get_cell(k1, k2)) purge_cell(*c, handler);
}

void Two_Keys_To_Handlers_Map::purge_row(int32_t k1, Object* handler) {
    if (k1 < 0 || k1 >= rows_) return;
    for (Cell& c : cells_[size_t(k1)]) purge_cell(c, handler);
}

void Two_Keys_To_Handlers_Map::purge_column(int32_t k2, Object* handler) {
    if (k2 < 0 || k2 >= columns_) return;
    for (auto& row : cells_) purge_cell(row[size_t(k2)], handler);
}

void Two_Keys_To_Handlers_Map::purge_everywhere(Object* handler) {
    for (auto& row : cells_)
        for (Cell& c : row) purge_cell(c, handler);
}

void Two_Keys_To_Handlers_Map::clear_cell(int32_t k1, int32_t k2) {
    if (Cell* c = get_cell(k1, k2)) clear(*c);
}

void Two_Keys_To_Handlers_Map::clear_row(int32_t k1) {
    if (k1 < 0 || k1 >= rows_) return;
    for (Cell& c : cells_[size_t(k1)]) clear(c);
}

void Two_Keys_To_Handlers_Map::clear_column(int32_t k2) {
    if (k2 < 0 || k2 >= columns_) return;
    for (auto& row : cells_) clear(row[size_t(k2)]);
}

void Two_Keys_To_Handlers_Map::snapshot(int32_t k1, int32_t k2, std::vector<Info*>& out) {
    out.clear();
    Cell* c = get_cell(k1, k2);
    if (!c) return;
    for (size_t i = 0; i < c->size(); ++i) {
        Info* info = c->at(i);
        if (info->handler) {
            // The added reference keeps the entry alive if it is purged while the caller walks the
            // copy; marked entries are left out.
            info->add_ref();
            out.push_back(info);
        }
    }
}
