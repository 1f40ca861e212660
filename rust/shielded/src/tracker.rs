//! A pool's commitment tree together with the incremental witnesses of the
//! wallet's notes, kept so that appending a commitment costs the same however
//! many witnesses are live.
//!
//! A witness of the leaf at position p needs, besides the tree as it was when
//! p was appended, the roots of the subtrees to the right of its path (the
//! sibling subtrees at the levels where bit `level` of p is 0), lowest first.
//! At any time it waits for exactly one of them: the level-d subtree covering
//! leaves [S, S + 2^d), where S is the tree size when it began waiting. These
//! subtrees follow each other without gaps, so the witness's partly filled
//! subtree (the library's "cursor") is always the part of the current tree
//! after S, and it is not stored: it is cut out of the tree when the witness
//! is written. The root of a completed subtree is one of the hashes the tree
//! computes anyway when it folds its frontier (a level-0 "subtree" is the
//! appended leaf itself), so an append only looks up who waits for it.
//!
//! The bytes written are those of the library's `IncrementalWitness` driven
//! one commitment at a time. A witness read from bytes that do not fit the
//! tree in this way (stale, or of an odd shape) is kept as a library witness
//! and appended to one commitment at a time, as before.

use std::cell::RefCell;
use std::collections::{BTreeMap, HashMap};
use std::hash::{BuildHasherDefault, Hasher};

use incrementalmerkletree::Level;
use orchard::tree::MerkleHashOrchard;
use sapling_crypto::Node as SaplingNode;

use crate::common::{array, guard, out, slice};
use crate::tree::{
    copy_out, next_depth, put_compact_size, put_optional, put_tree, put_witness, read_witness, store, tree_ref,
    witness_ref, ShdTree, ShdWitness, Tree, TreeNode, Witness, DEPTH, POOL_ORCHARD, POOL_SAPLING,
};

/// Hashing for the map keyed by witness ids: the ids are the tracker's own
/// serial numbers, never taken from outside, so a multiplicative hash does
/// and costs a fraction of the default one (a checkpoint looks up every live
/// witness).
#[derive(Default)]
struct IdHasher(u64);

impl Hasher for IdHasher {
    fn finish(&self) -> u64 {
        self.0
    }
    fn write(&mut self, bytes: &[u8]) {
        for &b in bytes {
            self.0 = (self.0.rotate_left(8) ^ u64::from(b)).wrapping_mul(0x9E37_79B9_7F4A_7C15);
        }
    }
    fn write_u64(&mut self, n: u64) {
        self.0 = (self.0 ^ n).wrapping_mul(0x9E37_79B9_7F4A_7C15);
    }
}

type IdMap<V> = HashMap<u64, V, BuildHasherDefault<IdHasher>>;

/// The tree in the library's own lazy shape: the last one or two leaves, and
/// per level above the root of a complete left subtree still waiting for its
/// right sibling. The same append as the library's, so the same bytes.
struct Frontier<H> {
    left: Option<H>,
    right: Option<H>,
    parents: Vec<Option<H>>,
}

impl<H: TreeNode> Frontier<H> {
    fn of(t: &Tree<H>) -> Self {
        Frontier { left: t.left().clone(), right: t.right().clone(), parents: t.parents().clone() }
    }

    fn to_tree(&self) -> Result<Tree<H>, String> {
        Tree::from_parts(self.left.clone(), self.right.clone(), self.parents.clone())
            .map_err(|_| "tree of too many levels".to_string())
    }

    fn size(&self) -> u64 {
        let leaves = u64::from(self.left.is_some()) + u64::from(self.right.is_some());
        self.parents
            .iter()
            .enumerate()
            .filter(|(_, p)| p.is_some())
            .fold(leaves, |acc, (i, _)| acc + (1u64 << (i + 1)))
    }

    /// True when the tree holds 2^32 leaves.
    fn is_full(&self) -> bool {
        let levels = usize::from(DEPTH) - 1;
        self.left.is_some()
            && self.right.is_some()
            && self.parents.len() >= levels
            && self.parents[..levels].iter().all(Option::is_some)
    }

    /// Appends `node` (the tree must not be full). `completed` receives the
    /// roots of the subtrees that the leaves before `node` completed, found
    /// while folding: `completed[k]` is the root at level k + 1.
    fn append(&mut self, node: H, completed: &mut Vec<H>) {
        completed.clear();
        match (self.left.take(), self.right.take()) {
            (None, r) => {
                self.left = Some(node);
                self.right = r;
            }
            (Some(l), None) => {
                self.left = Some(l);
                self.right = Some(node);
            }
            (Some(l), Some(r)) => {
                let mut combined = H::combine(Level::from(0), &l, &r);
                self.left = Some(node);
                for i in 0..self.parents.len() {
                    completed.push(combined.clone());
                    match self.parents[i].take() {
                        Some(p) => combined = H::combine(Level::from(i as u8 + 1), &p, &combined),
                        None => {
                            self.parents[i] = Some(combined);
                            return;
                        }
                    }
                }
                completed.push(combined.clone());
                self.parents.push(Some(combined));
            }
        }
    }

    /// How many parents the tree of the last `m` leaves (0 < m, inside one
    /// aligned subtree) has: the shape appending them to an empty tree gives.
    fn cursor_levels(&self, m: u64) -> Result<usize, String> {
        let levels = if m <= 2 { 0 } else { (63 - (m - 1).leading_zeros()) as usize };
        if self.left.is_none() || levels > self.parents.len() {
            return Err("witness out of step with its tree".into());
        }
        Ok(levels)
    }

    /// The last `m` leaves as a tree of their own.
    fn cursor(&self, m: u64) -> Result<Tree<H>, String> {
        let levels = self.cursor_levels(m)?;
        Tree::from_parts(self.left.clone(), self.right.clone(), self.parents[..levels].to_vec())
            .map_err(|_| "witness out of step with its tree".to_string())
    }

    /// The bytes of `cursor(m)`, written without making it.
    fn write_cursor(&self, m: u64, v: &mut Vec<u8>) -> Result<(), String> {
        let levels = self.cursor_levels(m)?;
        put_optional(v, &self.left);
        put_optional(v, &self.right);
        put_compact_size(v, levels as u64);
        for p in &self.parents[..levels] {
            put_optional(v, p);
        }
        Ok(())
    }

    fn write(&self, v: &mut Vec<u8>) {
        put_optional(v, &self.left);
        put_optional(v, &self.right);
        put_compact_size(v, self.parents.len() as u64);
        for p in &self.parents {
            put_optional(v, p);
        }
    }
}

/// A witness in the shared form: its tree, the roots received so far and the
/// subtree it waits for (level `depth` from leaf `start`; none when `depth`
/// is 32 or more, the witness is then complete).
struct Shared<H> {
    tree: Tree<H>,
    filled: Vec<H>,
    depth: u32,
    start: u64,
}

/// Ids waiting for a leaf position (level 0) or for a subtree ending at a tree
/// size (levels 1 and up).
#[derive(Default)]
struct Waits {
    at_leaf: HashMap<u64, Vec<u64>>,
    at_end: HashMap<u64, Vec<u64>>,
}

impl Waits {
    /// Sets the next subtree `s` waits for, beginning at `start`.
    fn wait<H>(&mut self, id: u64, s: &mut Shared<H>, start: u64) {
        s.start = start;
        s.depth = next_depth(&s.tree, s.filled.len());
        if s.depth >= u32::from(DEPTH) {
            return;
        }
        if s.depth == 0 {
            self.at_leaf.entry(start).or_default().push(id);
        } else {
            self.at_end.entry(start + (1u64 << s.depth)).or_default().push(id);
        }
    }
}

pub struct Tracker<H> {
    tree: Frontier<H>,
    size: u64,
    shared: IdMap<Shared<H>>,
    /// Witnesses that do not fit the tree, in id order (the order in which
    /// they are appended to, as the caller's list of witnesses was).
    legacy: BTreeMap<u64, Witness<H>>,
    waits: Waits,
    next_id: u64,
    completed: Vec<H>,
    /// The roots of the subtrees of levels 1, 2, ... that end with the last
    /// leaf, as far as written witnesses have needed them, for the tree size
    /// given: a checkpoint writing many witnesses that wait for such subtrees
    /// hashes each level once.
    ends: RefCell<(u64, Vec<H>)>,
}

impl<H: TreeNode> Tracker<H> {
    fn new(t: &Tree<H>) -> Self {
        let tree = Frontier::of(t);
        let size = tree.size();
        Tracker {
            tree,
            size,
            shared: IdMap::default(),
            legacy: BTreeMap::new(),
            waits: Waits::default(),
            next_id: 0,
            completed: Vec::with_capacity(usize::from(DEPTH)),
            ends: RefCell::new((u64::MAX, Vec::new())),
        }
    }

    fn new_id(&mut self) -> u64 {
        self.next_id += 1;
        self.next_id
    }

    fn witness_last_leaf(&mut self) -> Result<u64, String> {
        if self.size == 0 {
            return Err("empty tree".into());
        }
        let id = self.new_id();
        let mut s = Shared { tree: self.tree.to_tree()?, filled: Vec::new(), depth: 0, start: 0 };
        self.waits.wait(id, &mut s, self.size);
        self.shared.insert(id, s);
        Ok(id)
    }

    fn track(&mut self, w: Witness<H>) -> u64 {
        let id = self.new_id();
        match self.fits(&w) {
            Some((depth, start)) => {
                let mut s = Shared { tree: w.tree().clone(), filled: w.filled().clone(), depth, start };
                self.waits.wait(id, &mut s, start);
                self.shared.insert(id, s);
            }
            None => {
                self.legacy.insert(id, w);
            }
        }
        id
    }

    /// The subtree `w` waits for when it is in step with the tree: its tip is
    /// the tree's last leaf and its cursor is the part of the tree after the
    /// start of that subtree, byte for byte.
    fn fits(&self, w: &Witness<H>) -> Option<(u32, u64)> {
        let mut start = w.tree().size() as u64;
        for k in 0..w.filled().len() {
            start = start.checked_add(1u64.checked_shl(next_depth(w.tree(), k))?)?;
        }
        let depth = next_depth(w.tree(), w.filled().len());
        if depth >= u32::from(DEPTH) {
            return None;
        }
        let m = self.size.checked_sub(start)?;
        match w.cursor() {
            None => (m == 0).then_some((depth, start)),
            Some(c) => {
                if m == 0 || m >= (1u64 << depth) {
                    return None;
                }
                let derived = self.tree.cursor(m).ok()?;
                let (mut a, mut b) = (Vec::new(), Vec::new());
                put_tree(&mut a, c);
                put_tree(&mut b, &derived);
                (a == b).then_some((depth, start))
            }
        }
    }

    fn forget(&mut self, id: u64) -> Result<(), String> {
        if self.shared.remove(&id).is_none() && self.legacy.remove(&id).is_none() {
            return Err("unknown witness".into());
        }
        Ok(())
    }

    /// The filled node still to come from the frontier (a subtree completed by
    /// the last leaf, whose root the tree folds only at the next append) and
    /// the number of leaves in the cursor of `s` (none: no cursor).
    fn pending(&self, s: &Shared<H>) -> Result<(Option<H>, Option<u64>), String> {
        if s.depth >= u32::from(DEPTH) {
            return Ok((None, None));
        }
        if s.depth >= 1 && s.start + (1u64 << s.depth) == self.size {
            return Ok((Some(self.last_subtree_root(s.depth)?), None));
        }
        match self.size.checked_sub(s.start) {
            Some(0) => Ok((None, None)),
            Some(m) if s.depth >= 1 && m < (1u64 << s.depth) => Ok((None, Some(m))),
            _ => Err("witness out of step with its tree".into()),
        }
    }

    /// The root of the complete level-`d` subtree (d >= 1) that ends with the
    /// last leaf.
    fn last_subtree_root(&self, d: u32) -> Result<H, String> {
        let mut ends = self.ends.borrow_mut();
        let (size, roots) = &mut *ends;
        if *size != self.size {
            *size = self.size;
            roots.clear();
        }
        while roots.len() < d as usize {
            let next = match roots.last() {
                None => {
                    let (Some(l), Some(r)) = (&self.tree.left, &self.tree.right) else {
                        return Err("witness out of step with its tree".into());
                    };
                    H::combine(Level::from(0), l, r)
                }
                Some(below) => {
                    let i = roots.len();
                    let p = self.tree.parents.get(i - 1).and_then(Option::as_ref).ok_or("witness out of step with its tree")?;
                    H::combine(Level::from(i as u8), p, below)
                }
            };
            roots.push(next);
        }
        Ok(roots[d as usize - 1].clone())
    }

    fn library_witness(&self, s: &Shared<H>) -> Result<Witness<H>, String> {
        let (extra, cursor) = self.pending(s)?;
        let cursor = cursor.map(|m| self.tree.cursor(m)).transpose()?;
        let mut filled = s.filled.clone();
        filled.extend(extra);
        Witness::from_parts(s.tree.clone(), filled, cursor).ok_or_else(|| "empty witness".to_string())
    }

    fn write_witness(&self, id: u64, v: &mut Vec<u8>) -> Result<(), String> {
        if let Some(w) = self.legacy.get(&id) {
            put_witness(v, w);
            return Ok(());
        }
        let s = self.shared.get(&id).ok_or("unknown witness")?;
        let (extra, cursor) = self.pending(s)?;
        put_tree(v, &s.tree);
        put_compact_size(v, (s.filled.len() + usize::from(extra.is_some())) as u64);
        for n in s.filled.iter().chain(extra.iter()) {
            v.extend_from_slice(&n.bytes());
        }
        match cursor {
            None => v.push(0),
            Some(m) => {
                v.push(1);
                self.tree.write_cursor(m, v)?;
            }
        }
        Ok(())
    }

    fn witness_root(&self, id: u64) -> Result<H, String> {
        if let Some(w) = self.legacy.get(&id) {
            return Ok(w.root());
        }
        let s = self.shared.get(&id).ok_or("unknown witness")?;
        Ok(self.library_witness(s)?.root())
    }

    /// Appends `node` to the tree and to every witness: 0, or 1 when the tree
    /// is full (nothing changes), or 2 when a witness is full (the witnesses
    /// after it in id order are left as they were, as a list of library
    /// witnesses appended one by one would be).
    fn append(&mut self, node: H) -> Result<u8, String> {
        if self.tree.is_full() {
            return Ok(1);
        }
        // A full witness stops the appends at its place in id order; shared
        // witnesses behind it must keep their present state, so they leave
        // the shared form first.
        let full = self
            .legacy
            .iter()
            .find(|(_, w)| w.cursor().is_none() && next_depth(w.tree(), w.filled().len()) >= u32::from(DEPTH))
            .map(|(id, _)| *id);
        if let Some(stop) = full {
            let behind: Vec<u64> = self.shared.keys().filter(|&&id| id > stop).copied().collect();
            for id in behind {
                let w = match self.shared.get(&id) {
                    Some(s) => self.library_witness(s)?,
                    None => continue,
                };
                self.shared.remove(&id);
                self.legacy.insert(id, w);
            }
        }

        let n = self.size;
        let Tracker { tree, size, shared, legacy, waits, completed, .. } = self;
        tree.append(node.clone(), completed);
        *size = n + 1;

        if let Some(ids) = waits.at_leaf.remove(&n) {
            for id in ids {
                if let Some(s) = shared.get_mut(&id) {
                    if s.depth == 0 && s.start == n {
                        s.filled.push(node.clone());
                        waits.wait(id, s, n + 1);
                    }
                }
            }
        }
        if let Some(ids) = waits.at_end.remove(&n) {
            for id in ids {
                if let Some(s) = shared.get_mut(&id) {
                    if s.depth >= 1 && s.depth < u32::from(DEPTH) && s.start + (1u64 << s.depth) == n {
                        let root = completed.get(s.depth as usize - 1).ok_or("witness out of step with its tree")?;
                        s.filled.push(root.clone());
                        waits.wait(id, s, n);
                    }
                }
            }
        }

        for w in legacy.values_mut() {
            if w.append(node.clone()).is_err() {
                return Ok(2);
            }
        }
        Ok(0)
    }

    fn write_tree(&self, v: &mut Vec<u8>) {
        self.tree.write(v);
    }

    fn root(&self) -> Result<H, String> {
        Ok(self.tree.to_tree()?.root())
    }
}

/// The tree and tracked witnesses of one pool.
pub enum ShdTracker {
    Sapling(Tracker<SaplingNode>),
    Orchard(Tracker<MerkleHashOrchard>),
}

unsafe fn tracker_ref<'a>(t: *const ShdTracker) -> Result<&'a ShdTracker, String> {
    t.as_ref().ok_or_else(|| "null tracker".to_string())
}

unsafe fn tracker_mut<'a>(t: *mut ShdTracker) -> Result<&'a mut ShdTracker, String> {
    t.as_mut().ok_or_else(|| "null tracker".to_string())
}

unsafe fn put_id(id_out: *mut u64, id: u64) -> Result<(), String> {
    *id_out.as_mut().ok_or("null output pointer")? = id;
    Ok(())
}

/// A tracker holding a copy of `tree` and no witnesses.
#[no_mangle]
pub unsafe extern "C" fn shd_tracker_new(tree: *const ShdTree, tracker: *mut *mut ShdTracker) -> i32 {
    guard(|| {
        let t = match tree_ref(tree)? {
            ShdTree::Sapling(t) => ShdTracker::Sapling(Tracker::new(t)),
            ShdTree::Orchard(t) => ShdTracker::Orchard(Tracker::new(t)),
        };
        store(tracker, t)
    })
}

#[no_mangle]
pub unsafe extern "C" fn shd_tracker_free(tracker: *mut ShdTracker) {
    if !tracker.is_null() {
        drop(Box::from_raw(tracker));
    }
}

/// Tracks a witness given in its legacy byte form; `*id` names it from now on.
#[no_mangle]
pub unsafe extern "C" fn shd_tracker_track_bytes(
    tracker: *mut ShdTracker,
    bytes: *const u8,
    len: usize,
    id: *mut u64,
) -> i32 {
    guard(|| {
        let b = slice(bytes, len)?;
        let n = match tracker_mut(tracker)? {
            ShdTracker::Sapling(t) => t.track(read_witness(b)?),
            ShdTracker::Orchard(t) => t.track(read_witness(b)?),
        };
        put_id(id, n)
    })
}

/// Tracks a copy of a witness handle of the tracker's pool.
#[no_mangle]
pub unsafe extern "C" fn shd_tracker_track(tracker: *mut ShdTracker, witness: *const ShdWitness, id: *mut u64) -> i32 {
    guard(|| {
        let n = match (tracker_mut(tracker)?, witness_ref(witness)?) {
            (ShdTracker::Sapling(t), ShdWitness::Sapling(w)) => t.track(w.clone()),
            (ShdTracker::Orchard(t), ShdWitness::Orchard(w)) => t.track(w.clone()),
            _ => return Err("witness of another pool".into()),
        };
        put_id(id, n)
    })
}

/// Starts a witness of the tree's last leaf; fails on an empty tree.
#[no_mangle]
pub unsafe extern "C" fn shd_tracker_witness_last_leaf(tracker: *mut ShdTracker, id: *mut u64) -> i32 {
    guard(|| {
        let n = match tracker_mut(tracker)? {
            ShdTracker::Sapling(t) => t.witness_last_leaf()?,
            ShdTracker::Orchard(t) => t.witness_last_leaf()?,
        };
        put_id(id, n)
    })
}

/// Drops a witness; an unknown id fails.
#[no_mangle]
pub unsafe extern "C" fn shd_tracker_forget(tracker: *mut ShdTracker, id: u64) -> i32 {
    guard(|| match tracker_mut(tracker)? {
        ShdTracker::Sapling(t) => t.forget(id),
        ShdTracker::Orchard(t) => t.forget(id),
    })
}

/// Appends `cm` to the tree and every tracked witness; `*full` as after
/// `shd_tree_append`. A commitment that is not a canonical field element
/// fails before anything changes.
#[no_mangle]
pub unsafe extern "C" fn shd_tracker_append(tracker: *mut ShdTracker, cm: *const u8, full: *mut u8) -> i32 {
    guard(|| {
        let t = tracker_mut(tracker)?;
        let full = full.as_mut().ok_or("null output pointer")?;
        *full = 0;
        let cm: &[u8; 32] = array(cm)?;
        *full = match t {
            ShdTracker::Sapling(t) => t.append(SaplingNode::read(cm).ok_or("non-canonical note commitment")?)?,
            ShdTracker::Orchard(t) => t.append(MerkleHashOrchard::read(cm).ok_or("non-canonical note commitment")?)?,
        };
        Ok(())
    })
}

/// The pool of a tracker (`POOL_SAPLING` or `POOL_ORCHARD`).
#[no_mangle]
pub unsafe extern "C" fn shd_tracker_pool(tracker: *const ShdTracker) -> u8 {
    match tracker.as_ref() {
        Some(ShdTracker::Orchard(_)) => POOL_ORCHARD,
        _ => POOL_SAPLING,
    }
}

/// Writes the tree in its legacy byte form (buffer rules of `shd_tree_write`).
#[no_mangle]
pub unsafe extern "C" fn shd_tracker_write_tree(
    tracker: *const ShdTracker,
    buf: *mut u8,
    cap: usize,
    len: *mut usize,
) -> i32 {
    guard(|| {
        let mut v = Vec::with_capacity(1100);
        match tracker_ref(tracker)? {
            ShdTracker::Sapling(t) => t.write_tree(&mut v),
            ShdTracker::Orchard(t) => t.write_tree(&mut v),
        }
        copy_out(&v, buf, cap, len)
    })
}

/// The number of leaves of the tree.
#[no_mangle]
pub unsafe extern "C" fn shd_tracker_size(tracker: *const ShdTracker, size: *mut u64) -> i32 {
    guard(|| {
        let n = match tracker_ref(tracker)? {
            ShdTracker::Sapling(t) => t.size,
            ShdTracker::Orchard(t) => t.size,
        };
        *size.as_mut().ok_or("null output pointer")? = n;
        Ok(())
    })
}

/// The root of the tree, 32 bytes in the field's own order.
#[no_mangle]
pub unsafe extern "C" fn shd_tracker_root(tracker: *const ShdTracker, root: *mut u8) -> i32 {
    guard(|| {
        let r = match tracker_ref(tracker)? {
            ShdTracker::Sapling(t) => t.root()?.bytes(),
            ShdTracker::Orchard(t) => t.root()?.bytes(),
        };
        out(root, 32)?.copy_from_slice(&r);
        Ok(())
    })
}

/// Writes a tracked witness in its legacy byte form (buffer rules of
/// `shd_tree_write`); an unknown id fails.
#[no_mangle]
pub unsafe extern "C" fn shd_tracker_write_witness(
    tracker: *const ShdTracker,
    id: u64,
    buf: *mut u8,
    cap: usize,
    len: *mut usize,
) -> i32 {
    guard(|| {
        let mut v = Vec::with_capacity(2400);
        match tracker_ref(tracker)? {
            ShdTracker::Sapling(t) => t.write_witness(id, &mut v)?,
            ShdTracker::Orchard(t) => t.write_witness(id, &mut v)?,
        }
        copy_out(&v, buf, cap, len)
    })
}

/// The root a tracked witness's path leads to; an unknown id fails.
#[no_mangle]
pub unsafe extern "C" fn shd_tracker_witness_root(tracker: *const ShdTracker, id: u64, root: *mut u8) -> i32 {
    guard(|| {
        let r = match tracker_ref(tracker)? {
            ShdTracker::Sapling(t) => t.witness_root(id)?.bytes(),
            ShdTracker::Orchard(t) => t.witness_root(id)?.bytes(),
        };
        out(root, 32)?.copy_from_slice(&r);
        Ok(())
    })
}

/// How many tracked witnesses are in the shared form and how many are
/// appended to one by one.
#[no_mangle]
pub unsafe extern "C" fn shd_tracker_counts(tracker: *const ShdTracker, shared: *mut u64, legacy: *mut u64) -> i32 {
    guard(|| {
        let (s, l) = match tracker_ref(tracker)? {
            ShdTracker::Sapling(t) => (t.shared.len(), t.legacy.len()),
            ShdTracker::Orchard(t) => (t.shared.len(), t.legacy.len()),
        };
        *shared.as_mut().ok_or("null output pointer")? = s as u64;
        *legacy.as_mut().ok_or("null output pointer")? = l as u64;
        Ok(())
    })
}
