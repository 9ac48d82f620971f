/*
 * Exercises Two_Keys_To_Handlers_Map, a grid of cells addressed by two integer keys where each
 * cell keeps an ordered list of handler entries. The fixture builds a 20-row, 5-column map and
 * three handler objects for each test, and drops its reference to each of them afterwards. cell()
 * flattens a cell into its handlers so that tests can compare orders directly. The tests cover
 * priority order and replacement on re-add, growth by doubling within a key limit, row and column
 * registration, and entries that are marked removed before they are purged.
 */
#include "Test_Support.h"

namespace {

class HandlerMapTest : public ::testing::Test {
protected:
    void SetUp() override {
        map = new Two_Keys_To_Handlers_Map(20, 5);
        for (auto*& h : handlers) h = new Object;
    }
    void TearDown() override {
        map->remove_ref();
        for (auto* h : handlers) h->remove_ref();
    }
    // Handlers of a cell in order, marked ones as null.
    std::vector<Object*> cell(int k1, int k2) {
        std::vector<Object*> out;
        // A missing cell (get_cell returns null) also gives an empty vector, so tests treat "no
        // cell" and "empty cell" alike.
        if (auto* c = map->get_cell(k1, k2))
            for (size_t i = 0; i < c->size(); ++i) out.push_back(c->at(i)->handler);
        return out;
    }
    Two_Keys_To_Handlers_Map* map;
    Object* handlers[3];
};

TEST_F(HandlerMapTest, OrdersByPriorityAndReplacesOnReAdd) {
    auto [a, b, c] = handlers;
    EXPECT_EQ(map->add_handler(1, 1, a, 0), 0);
    EXPECT_EQ(map->add_handler(1, 1, b, 1), 0);
    EXPECT_EQ(map->add_handler(1, 1, c, 0), 0);
    // b has priority 1 and goes first; a and c share priority 0 and keep the order they were added
    // in.
    EXPECT_EQ(cell(1, 1), (std::vector<Object*>{b, a, c}));

    EXPECT_EQ(map->add_handler(2, 2, a, 5), 0);
    // Adding the same handler to the same cell again replaces its entry instead of adding a second
    // one, and the entry takes the new priority 7.
    EXPECT_EQ(map->add_handler(2, 2, a, 7), 0);
    ASSERT_EQ(cell(2, 2).size(), 1u);
    EXPECT_EQ(map->get_cell(2, 2)->at(0)->priority, 7);
}

TEST_F(HandlerMapTest, GrowsByDoublingWithinLegalKeys) {
    Object* h = handlers[0];
    EXPECT_EQ(map->add_handler(19, 0, h, 0), 0);
    EXPECT_EQ(map->rows(), 20);
    // Key 25 is past the 20 rows, so the rows double once, from 20 to 40, which is enough to hold
    // it.
    EXPECT_EQ(map->add_handler(25, 0, h, 0), 0);
    EXPECT_EQ(map->rows(), 40);
    EXPECT_EQ(cell(19, 0), (std::vector<Object*>{h}));  // kept across growth

    // Keys this large are refused with -1, and the dimensions stay as they were.
    EXPECT_EQ(map->add_handler(30000, 0, h, 0), -1);
    EXPECT_EQ(map->add_handler(0, 24000, h, 0), -1);
    EXPECT_EQ(map->rows(), 40);
    EXPECT_EQ(map->columns(), 5);

    // Marking beyond the dimensions neither acts nor grows.
    map->mark_removed(100, 0, h);
    EXPECT_EQ(map->rows(), 40);
    EXPECT_EQ(map->get_cell(100, 0), nullptr);
}

TEST_F(HandlerMapTest, ColumnRegistrationCoversOnlyExistingRows) {
    Object* h = handlers[0];
    EXPECT_EQ(map->add_handler_to_column(2, h, 0), 0);
    // The column handler was added while the map had 20 rows, so only rows 0 to 19 hold it; rows
    // added by growth, such as 25, stay empty.
    map->add_handler(30, 0, handlers[1], 0);  // grows to 40 rows
    EXPECT_EQ(cell(19, 2), (std::vector<Object*>{h}));
    EXPECT_TRUE(cell(25, 2).empty());

    EXPECT_EQ(map->add_handler_to_row(3, h, 0), 0);
    for (int k2 = 0; k2 < map->columns(); ++k2) EXPECT_EQ(cell(3, k2).size(), 1u);
}

TEST_F(HandlerMapTest, MarkedEntriesStayUntilPurged) {
    auto [a, b, c] = handlers;
    map->add_handler(4, 1, a, 0);
    map->add_handler(4, 1, b, 0);
    map->mark_removed(4, 1, a);
    // Marking keeps the slot and nulls its handler, so the cell still holds two entries.
    EXPECT_EQ(cell(4, 1), (std::vector<Object*>{nullptr, b}));
    std::vector<Two_Keys_To_Handlers_Map::Basic_Hanlder_Info*> live;
    map->snapshot(4, 1, live);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0]->handler, b);
    live[0]->remove_ref();

    map->add_handler(4, 1, c, 0);  // an add purges the marked entry
    EXPECT_EQ(cell(4, 1), (std::vector<Object*>{b, c}));

    map->mark_removed_everywhere(b);
    // With a null argument, this purge drops the entry that was marked for b.
    map->purge_everywhere(nullptr);
    EXPECT_EQ(cell(4, 1), (std::vector<Object*>{c}));
    map->clear_cell(4, 1);
    EXPECT_TRUE(cell(4, 1).empty());

    map->add_handler_to_row(5, a, 0);
    // purge_row removes a from every column of row 5, which add_handler_to_row filled.
    map->purge_row(5, a);
    for (int k2 = 0; k2 < map->columns(); ++k2) EXPECT_TRUE(cell(5, k2).empty());
}

}  // namespace
