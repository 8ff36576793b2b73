// Pointer chasing: a singly linked list of 256 nodes in SRAM, linked in a
// shuffled order, walked kRounds times. Each pass sums the nodes' values,
// then reverses the list in place (three pointer moves a node) and bumps
// every value, so that the walk and the data keep changing. The sums are
// chained into bench_result; the exit status is its low byte.
#include "image.h"

namespace {
constexpr unsigned kNodes = 256;
constexpr unsigned kRounds = 24000;

struct Node {
    Node* next;
    uint32_t value;
};
}  // namespace

Node nodes[kNodes];
unsigned short order[kNodes];
extern "C" volatile uint32_t bench_result;
volatile uint32_t bench_result;

unsigned Run() {
    // A shuffled visiting order (Fisher-Yates from a xorshift generator).
    uint32_t x = 2463534242u;
    for (unsigned i = 0; i < kNodes; ++i) order[i] = (unsigned short)i;
    for (unsigned i = kNodes - 1; i > 0; --i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const unsigned j = x % (i + 1);
        const unsigned short t = order[i];
        order[i] = order[j];
        order[j] = t;
    }
    for (unsigned i = 0; i < kNodes; ++i) {
        Node& n = nodes[order[i]];
        n.next = i + 1 < kNodes ? &nodes[order[i + 1]] : nullptr;
        n.value = x ^ i;
    }
    Node* head = &nodes[order[0]];
    uint32_t sum = 0;
    for (unsigned round = 0; round < kRounds; ++round) {
        for (const Node* n = head; n; n = n->next) sum = (sum << 1 | sum >> 31) + n->value;
        Node* prev = nullptr;
        for (Node* n = head; n;) {
            Node* next = n->next;
            n->next = prev;
            n->value += round;
            prev = n;
            n = next;
        }
        head = prev;
    }
    bench_result = sum;
    return sum & 0xFF;
}
