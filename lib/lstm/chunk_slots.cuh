// The chunk frame of the direct LSTM layers: a block serves the four chunks
// 4b … 4b + 3 (b = blockIdx.y, the grid's y extent is the chunk count) in four
// slots and walks them in lockstep for as many steps as its longest chunk has
// rows. Every slot finishes on the block's last step, so a shorter chunk sits
// out the first steps (invalid, state kept at zero) and starts from zero state.
// Example, slots of 5 and 3 rows: the block runs 5 steps; the 3-row slot is
// valid at steps 2–4, on rows 0, 1, 2 forward or rows 2, 1, 0 in reverse.
#pragma once
#include "device.cuh"
#include "tesk.h"

constexpr int kLstmSlotsPerBlock = 4;

// The block's slot table, filled by one thread. An empty slot (beyond the last
// chunk) has no rows and starts where the previous slot ends.
struct LstmSlotTable {
    int numRows[kLstmSlotsPerBlock];
    int startRow[kLstmSlotsPerBlock];
    int maxRows;  // largest row count of the slots, at least 0
};

__device__ __forceinline__ void fill_lstm_slot_table(LstmSlotTable& table, const ChunkDesc* chunks) {
    const int n_chunks = static_cast<int>(gridDim.y);
    int max_rows = 0;
    for (int slot = 0; slot < kLstmSlotsPerBlock; ++slot) {
        const int chunk = kLstmSlotsPerBlock * static_cast<int>(blockIdx.y) + slot;
        if (chunk < n_chunks) {
            table.numRows[slot] = __ldg(&chunks[chunk].num_rows);
            table.startRow[slot] = __ldg(&chunks[chunk].start_row);
        } else {
            table.numRows[slot] = 0;
            table.startRow[slot] = slot == 0 ? 0 : table.startRow[slot - 1] + table.numRows[slot - 1];
        }
        max_rows = max(max_rows, table.numRows[slot]);
    }
    table.maxRows = max_rows;
}

// Row of a slot of num_rows rows at step `step` of max_rows, or −1 when the slot
// is not valid at that step (its valid steps are the last num_rows ones).
template <bool kReverse>
__device__ __forceinline__ int lstm_slot_row(int step, int max_rows, int num_rows) {
    if (step < max_rows - num_rows) return -1;
    return kReverse ? max_rows - 1 - step : step - (max_rows - num_rows);
}
