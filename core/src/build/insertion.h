// Inserting one node, in two steps: planning reads the graph and chooses the
// new node's lists; committing appends the node and writes its links and
// back-links. Planning writes only its context and plan, so the plans of a
// batch run in parallel; committing allocates nothing and cannot fail, so an
// insertion either changes nothing or completes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lumetra/hnsw.h"
#include "lumetra/link_graph.h"
#include "lumetra/scorer.h"
#include "lumetra/search_context.h"
#include "lumetra/vector_store.h"

namespace lumetra::build {

/// How the graph is searched and linked for a new node: the rule and the
/// candidate-list breadth.
struct InsertionRules {
    InsertionRule rule;
    int efConstruction;
};

/// What planning decided for one new node before anything is written: its
/// level and, for each layer it joins that already exists, the ids its list
/// there starts with.
struct InsertionPlan {
    int level = 0;
    double norm = 0.0;                     ///< the row's norm as the store keeps it
    std::vector<std::vector<int>> chosen;  ///< chosen[l]: the list on layer l, l <= min(level, maxLevel)
};

/// Planning step of inserting probe v at `level` against the graph as it
/// stands: the greedy descent, the layer walks and the neighbour selection.
/// `removed` (null when nothing is removed) marks the nodes the walks may
/// pass through but the new node must not link to: its lists hold present
/// nodes only, so no back-link goes into a removed node's list either. A
/// layer whose reachable nodes are all removed gets an empty list.
void planInsertion(const LinkGraph& g, const Scoring& sc, SearchContext& ctx, const InsertionRules& rules,
                   const Probe& v, int level, InsertionPlan& plan, const uint64_t* removed = nullptr);

/// Room in ctx for everything a commit under `rule` uses (the repairing
/// rule's re-selection), so that the commit cannot allocate; widenDim is the
/// row length of a store whose rows are widened to be scored, else 0.
void reserveCommit(SearchContext& ctx, const LinkGraph& g, InsertionRule rule, size_t widenDim);

/// First part of committing: appends v (`length` floats, the store's fixed
/// dimension) as the next id with the plan's lists, and returns the id. No
/// back-link and no entry point yet; within the room the caller made, so it
/// neither allocates nor throws.
int appendNode(LinkGraph& g, VectorStore& store, const float* v, size_t length, const InsertionPlan& plan);

/// The back-link from new node id into node n's list on `level`: the first
/// free slot, else (repairing rule) a re-selection of the full list with id
/// among the candidates, with ctx as scratch (reserveCommit). It reads only
/// that list and stored rows and writes only that list, so back-links into
/// different lists may run side by side.
///
/// `selected` (null: unknown) counts the list's leading entries that are a
/// neighbour selection's choice from n, untouched since: none of them is
/// dropped by one of them nearer to n, so the re-selection need not score
/// those pairs again. It is kept up to date here (a re-selection sets it to
/// what it kept; a free slot lies behind it). Allocates nothing.
void linkBack(LinkGraph& g, const Scoring& sc, SearchContext& ctx, InsertionRule rule, int n, int level, int id,
              uint8_t* selected = nullptr);

/// What linkBack's `selected` may start at for a new node's own list on
/// layer 0: its planned list, a selection's choice from the node's stored
/// values, under the repairing rule; 0 otherwise.
uint8_t selectedOf(InsertionRule rule, const InsertionPlan& plan);

/// Writing step: appends v (`length` floats, the store's fixed dimension) as the next id with the plan's
/// lists, writes the back-links (re-selecting full lists under the repairing
/// rule, with ctx as scratch) and moves the entry point. The caller has made
/// room in the graph, the store and ctx, so nothing here allocates or throws.
void commitInsertion(LinkGraph& g, VectorStore& store, const CertifiedScorer& scorer, SearchContext& ctx,
                     InsertionRule rule, const float* v, size_t length, const InsertionPlan& plan);

}  // namespace lumetra::build
