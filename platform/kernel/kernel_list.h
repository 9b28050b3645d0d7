// Intrusive circular doubly linked list with a sentinel head. A node knows
// nothing of its owner; the kernel maps nodes back to their task control
// block by member offset.
#pragma once

namespace kernel {

struct ListNode {
  ListNode* next = nullptr;
  ListNode* prev = nullptr;

  bool linked() const { return next != nullptr; }
};

struct List {
  ListNode head;

  List() { clear(); }
  void clear() {
    head.next = &head;
    head.prev = &head;
  }
  bool empty() const { return head.next == &head; }
  ListNode* first() { return head.next; }
  ListNode* end() { return &head; }

  // Links `node` just before `pos` (pos may be end()).
  static void insertBefore(ListNode* pos, ListNode* node) {
    node->next = pos;
    node->prev = pos->prev;
    pos->prev->next = node;
    pos->prev = node;
  }
  void pushBack(ListNode* node) { insertBefore(&head, node); }
  static void unlink(ListNode* node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->next = nullptr;
    node->prev = nullptr;
  }
};

}  // namespace kernel
