#pragma once
// The epoch-vector layout: where each sensor node's data, variance block and quality
// flags lie in an epoch vector, and how long the whole vector is.
#include <map>
#include <string>

namespace nimbrel {

struct NodeLayout {
  // False for a node type that is neither "HEAD" nor "CHU": such an entry holds only lenFlags.
  bool full = true;
  long long lenData = 0;
  long long varstart = 0;
  long long varlength = 0;
  long long varend = 0;
  long long flagstart = 0;
  long long flagend = 0;
  long long lenFlags = 0;
  double varThreshold = 0.0;
  long long lenVector = 0;  // set for "CHU" only
};

struct EvProps {
  std::map<std::string, NodeLayout> nodes;  // "HEAD", "CHU"
  long long lenFlags = 0;
  long long lenVector = 0;

  bool hasNode(const std::string& name) const { return nodes.count(name) != 0; }
  const NodeLayout& node(const std::string& name) const;  // throws std::out_of_range naming the node
};

}  // namespace nimbrel
