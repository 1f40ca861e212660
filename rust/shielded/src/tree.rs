//! Note commitment trees and incremental witnesses (depth 32) of both pools,
//! held behind opaque handles, with their legacy byte forms.
//!
//! The readers are strict: minimal CompactSize values no larger than
//! 0x2000000, flag bytes 0 or 1, canonical field elements, at most 31
//! parents, at most 255 filled nodes. On top of that they refuse the shapes
//! no writer produces and on which the library code would panic or compute
//! nonsense (a right leaf without a left one, parents without leaves, a
//! witness of an empty tree, more filled nodes than the tree has levels, a
//! cursor that is already complete), so no stored or received byte string
//! can reach an `expect` or `unreachable!` inside the library.

use incrementalmerkletree::frontier::CommitmentTree;
use incrementalmerkletree::witness::IncrementalWitness;
use incrementalmerkletree::{Hashable, Level};
use orchard::tree::MerkleHashOrchard;
use sapling_crypto::Node as SaplingNode;

use crate::common::{array, guard, out, slice};

pub(crate) const DEPTH: u8 = 32;
/// The largest CompactSize value a reader accepts.
const MAX_COMPACT_SIZE: u64 = 0x0200_0000;
/// The largest number of filled nodes a witness reader accepts.
const MAX_FILLED: u64 = 255;

pub const POOL_SAPLING: u8 = 0;
pub const POOL_ORCHARD: u8 = 1;

/// A hashable tree node with its canonical 32-byte encoding.
pub(crate) trait TreeNode: Hashable + Clone {
    fn read(bytes: &[u8; 32]) -> Option<Self>;
    fn bytes(&self) -> [u8; 32];
}

impl TreeNode for SaplingNode {
    fn read(bytes: &[u8; 32]) -> Option<Self> {
        SaplingNode::from_bytes(*bytes).into()
    }
    fn bytes(&self) -> [u8; 32] {
        self.to_bytes()
    }
}

impl TreeNode for MerkleHashOrchard {
    fn read(bytes: &[u8; 32]) -> Option<Self> {
        MerkleHashOrchard::from_bytes(bytes).into()
    }
    fn bytes(&self) -> [u8; 32] {
        self.to_bytes()
    }
}

pub(crate) type Tree<H> = CommitmentTree<H, DEPTH>;
pub(crate) type Witness<H> = IncrementalWitness<H, DEPTH>;

/// A commitment tree of one pool.
pub enum ShdTree {
    Sapling(Tree<SaplingNode>),
    Orchard(Tree<MerkleHashOrchard>),
}

/// An incremental witness of one pool.
pub enum ShdWitness {
    Sapling(Witness<SaplingNode>),
    Orchard(Witness<MerkleHashOrchard>),
}

// ---- Byte forms -------------------------------------------------------------

struct Reader<'a> {
    b: &'a [u8],
    pos: usize,
}

impl<'a> Reader<'a> {
    fn take(&mut self, n: usize) -> Option<&'a [u8]> {
        let end = self.pos.checked_add(n)?;
        let s = self.b.get(self.pos..end)?;
        self.pos = end;
        Some(s)
    }

    fn byte(&mut self) -> Option<u8> {
        Some(self.take(1)?[0])
    }

    fn compact_size(&mut self) -> Option<u64> {
        let v = match self.byte()? {
            b @ 0..=0xfc => u64::from(b),
            0xfd => {
                let v = u64::from(u16::from_le_bytes(self.take(2)?.try_into().ok()?));
                if v < 0xfd {
                    return None;
                }
                v
            }
            0xfe => {
                let v = u64::from(u32::from_le_bytes(self.take(4)?.try_into().ok()?));
                if v <= 0xffff {
                    return None;
                }
                v
            }
            0xff => {
                let v = u64::from_le_bytes(self.take(8)?.try_into().ok()?);
                if v <= 0xffff_ffff {
                    return None;
                }
                v
            }
        };
        (v <= MAX_COMPACT_SIZE).then_some(v)
    }

    fn node<H: TreeNode>(&mut self) -> Option<H> {
        H::read(self.take(32)?.try_into().ok()?)
    }

    fn optional_node<H: TreeNode>(&mut self) -> Option<Option<H>> {
        match self.byte()? {
            0 => Some(None),
            1 => Some(Some(self.node()?)),
            _ => None,
        }
    }

    fn tree<H: TreeNode>(&mut self) -> Option<Tree<H>> {
        let left = self.optional_node::<H>()?;
        let right = self.optional_node::<H>()?;
        let count = self.compact_size()?;
        if count >= u64::from(DEPTH) {
            return None;
        }
        let mut parents = Vec::with_capacity(count as usize);
        for _ in 0..count {
            parents.push(self.optional_node::<H>()?);
        }
        // Every tree with a leaf has its left leaf; anything else is not a
        // tree state (and the library's size computation panics on a right
        // leaf without a left one).
        if left.is_none() && (right.is_some() || parents.iter().any(Option::is_some)) {
            return None;
        }
        Tree::from_parts(left, right, parents).ok()
    }

    fn witness<H: TreeNode>(&mut self) -> Option<Witness<H>> {
        let tree = self.tree::<H>()?;
        let count = self.compact_size()?;
        if count > MAX_FILLED {
            return None;
        }
        let mut filled = Vec::with_capacity(count as usize);
        for _ in 0..count {
            filled.push(self.node::<H>()?);
        }
        let cursor = match self.byte()? {
            0 => None,
            1 => Some(self.tree::<H>()?),
            _ => return None,
        };
        // A witness always witnesses the last leaf of its tree.
        if tree.left().is_none() {
            return None;
        }
        let depth = next_depth(&tree, filled.len());
        if depth > u32::from(DEPTH) {
            return None;
        }
        if let Some(c) = &cursor {
            // A cursor is the partly filled subtree of the next filled node:
            // it lies strictly inside the tree and is not yet complete.
            if depth == 0 || depth >= u32::from(DEPTH) || c.left().is_none() {
                return None;
            }
            if (c.size() as u64) >= (1u64 << depth) {
                return None;
            }
        }
        Witness::from_parts(tree, filled, cursor)
    }
}

/// The depth of the subtree that gives the next filled node of a witness,
/// computed without the library's narrowing to a byte.
pub(crate) fn next_depth<H>(tree: &Tree<H>, filled: usize) -> u32 {
    let mut skip = filled as u64;
    if tree.left().is_none() {
        if skip == 0 {
            return 0;
        }
        skip -= 1;
    }
    if tree.right().is_none() {
        if skip == 0 {
            return 0;
        }
        skip -= 1;
    }
    let mut d: u64 = 1;
    for p in tree.parents() {
        if p.is_none() {
            if skip == 0 {
                return d as u32;
            }
            skip -= 1;
        }
        d += 1;
    }
    (d + skip).min(u64::from(u32::MAX)) as u32
}

pub(crate) fn put_compact_size(v: &mut Vec<u8>, n: u64) {
    if n < 0xfd {
        v.push(n as u8);
    } else if n <= 0xffff {
        v.push(0xfd);
        v.extend_from_slice(&(n as u16).to_le_bytes());
    } else if n <= 0xffff_ffff {
        v.push(0xfe);
        v.extend_from_slice(&(n as u32).to_le_bytes());
    } else {
        v.push(0xff);
        v.extend_from_slice(&n.to_le_bytes());
    }
}

pub(crate) fn put_optional<H: TreeNode>(v: &mut Vec<u8>, n: &Option<H>) {
    match n {
        None => v.push(0),
        Some(n) => {
            v.push(1);
            v.extend_from_slice(&n.bytes());
        }
    }
}

pub(crate) fn put_tree<H: TreeNode>(v: &mut Vec<u8>, t: &Tree<H>) {
    put_optional(v, t.left());
    put_optional(v, t.right());
    put_compact_size(v, t.parents().len() as u64);
    for p in t.parents() {
        put_optional(v, p);
    }
}

pub(crate) fn put_witness<H: TreeNode>(v: &mut Vec<u8>, w: &Witness<H>) {
    put_tree(v, w.tree());
    put_compact_size(v, w.filled().len() as u64);
    for n in w.filled() {
        v.extend_from_slice(&n.bytes());
    }
    match w.cursor() {
        None => v.push(0),
        Some(c) => {
            v.push(1);
            put_tree(v, c);
        }
    }
}

fn read_all<T>(bytes: &[u8], f: impl FnOnce(&mut Reader) -> Option<T>) -> Result<T, String> {
    let mut r = Reader { b: bytes, pos: 0 };
    f(&mut r).ok_or_else(|| "malformed".to_string())
}

/// Reads a witness in its legacy byte form (the strict reader).
pub(crate) fn read_witness<H: TreeNode>(bytes: &[u8]) -> Result<Witness<H>, String> {
    read_all(bytes, |r| r.witness())
}

/// Copies `bytes` out: `*len` is always the full length; a buffer that is too
/// small is an error.
pub(crate) unsafe fn copy_out(bytes: &[u8], buf: *mut u8, cap: usize, len: *mut usize) -> Result<(), String> {
    if len.is_null() {
        return Err("null output pointer".into());
    }
    *len = bytes.len();
    if cap < bytes.len() {
        return Err(format!("buffer too small: {} bytes needed", bytes.len()));
    }
    out(buf, bytes.len())?.copy_from_slice(bytes);
    Ok(())
}

pub(crate) unsafe fn store<T>(out_ptr: *mut *mut T, value: T) -> Result<(), String> {
    if out_ptr.is_null() {
        return Err("null output pointer".into());
    }
    *out_ptr = Box::into_raw(Box::new(value));
    Ok(())
}

pub(crate) unsafe fn tree_ref<'a>(t: *const ShdTree) -> Result<&'a ShdTree, String> {
    t.as_ref().ok_or_else(|| "null tree".to_string())
}

pub(crate) unsafe fn witness_ref<'a>(w: *const ShdWitness) -> Result<&'a ShdWitness, String> {
    w.as_ref().ok_or_else(|| "null witness".to_string())
}

fn path_of<H: TreeNode>(w: &Witness<H>, nodes: &mut [u8], position: &mut u64) -> Result<(), String> {
    let path = w.path().ok_or("witness has no path")?;
    for (i, n) in path.path_elems().iter().enumerate() {
        nodes[32 * i..32 * i + 32].copy_from_slice(&n.bytes());
    }
    *position = u64::from(path.position());
    Ok(())
}

// ---- Trees ------------------------------------------------------------------

/// Makes an empty tree of `pool`.
#[no_mangle]
pub unsafe extern "C" fn shd_tree_new(pool: u8, tree: *mut *mut ShdTree) -> i32 {
    guard(|| {
        let t = match pool {
            POOL_SAPLING => ShdTree::Sapling(Tree::empty()),
            POOL_ORCHARD => ShdTree::Orchard(Tree::empty()),
            _ => return Err("unknown pool".into()),
        };
        store(tree, t)
    })
}

/// Reads a tree in its legacy byte form. Bytes after the last parent are not
/// examined.
#[no_mangle]
pub unsafe extern "C" fn shd_tree_read(pool: u8, bytes: *const u8, len: usize, tree: *mut *mut ShdTree) -> i32 {
    guard(|| {
        let b = slice(bytes, len)?;
        let t = match pool {
            POOL_SAPLING => ShdTree::Sapling(read_all(b, |r| r.tree())?),
            POOL_ORCHARD => ShdTree::Orchard(read_all(b, |r| r.tree())?),
            _ => return Err("unknown pool".into()),
        };
        store(tree, t)
    })
}

/// Writes a tree in its legacy byte form into `buf`; `*len` receives the full
/// length even when `cap` is too small (then the call fails).
#[no_mangle]
pub unsafe extern "C" fn shd_tree_write(tree: *const ShdTree, buf: *mut u8, cap: usize, len: *mut usize) -> i32 {
    guard(|| {
        let mut v = Vec::with_capacity(1100);
        match tree_ref(tree)? {
            ShdTree::Sapling(t) => put_tree(&mut v, t),
            ShdTree::Orchard(t) => put_tree(&mut v, t),
        }
        copy_out(&v, buf, cap, len)
    })
}

#[no_mangle]
pub unsafe extern "C" fn shd_tree_clone(tree: *const ShdTree, copy: *mut *mut ShdTree) -> i32 {
    guard(|| {
        let c = match tree_ref(tree)? {
            ShdTree::Sapling(t) => ShdTree::Sapling(t.clone()),
            ShdTree::Orchard(t) => ShdTree::Orchard(t.clone()),
        };
        store(copy, c)
    })
}

#[no_mangle]
pub unsafe extern "C" fn shd_tree_free(tree: *mut ShdTree) {
    if !tree.is_null() {
        drop(Box::from_raw(tree));
    }
}

/// The pool of a tree (`POOL_SAPLING` or `POOL_ORCHARD`).
#[no_mangle]
pub unsafe extern "C" fn shd_tree_pool(tree: *const ShdTree) -> u8 {
    match tree.as_ref() {
        Some(ShdTree::Orchard(_)) => POOL_ORCHARD,
        _ => POOL_SAPLING,
    }
}

/// The number of leaves.
#[no_mangle]
pub unsafe extern "C" fn shd_tree_size(tree: *const ShdTree, size: *mut u64) -> i32 {
    guard(|| {
        let n = match tree_ref(tree)? {
            ShdTree::Sapling(t) => t.size(),
            ShdTree::Orchard(t) => t.size(),
        };
        *size.as_mut().ok_or("null output pointer")? = n as u64;
        Ok(())
    })
}

/// The root (anchor) of the tree, 32 bytes in the field's own order.
#[no_mangle]
pub unsafe extern "C" fn shd_tree_root(tree: *const ShdTree, root: *mut u8) -> i32 {
    guard(|| {
        let r = match tree_ref(tree)? {
            ShdTree::Sapling(t) => t.root().bytes(),
            ShdTree::Orchard(t) => t.root().bytes(),
        };
        out(root, 32)?.copy_from_slice(&r);
        Ok(())
    })
}

/// The root of an empty subtree of height `level` (0 = a leaf, 32 = the
/// empty tree) of `pool`.
#[no_mangle]
pub unsafe extern "C" fn shd_tree_empty_root(pool: u8, level: u8, root: *mut u8) -> i32 {
    guard(|| {
        if level > DEPTH {
            return Err("level out of range".into());
        }
        let r = match pool {
            POOL_SAPLING => SaplingNode::empty_root(Level::from(level)).bytes(),
            POOL_ORCHARD => MerkleHashOrchard::empty_root(Level::from(level)).bytes(),
            _ => return Err("unknown pool".into()),
        };
        out(root, 32)?.copy_from_slice(&r);
        Ok(())
    })
}

fn append_all<H: TreeNode>(
    tree: &mut Tree<H>,
    witnesses: Vec<&mut Witness<H>>,
    node: H,
    full: &mut u8,
) {
    if tree.append(node.clone()).is_err() {
        *full = 1;
        return;
    }
    for w in witnesses {
        if w.append(node.clone()).is_err() {
            *full = 2;
            return;
        }
    }
}

/// Appends the note commitment `cm` (32 bytes: Sapling cmu or Orchard cmx) to
/// the tree and then to each of the `n` witnesses, all of the tree's pool.
/// `*full` is 0 on success, 1 when the tree is full (nothing appended), 2 when
/// a witness is full. A commitment that is not a canonical field element fails
/// the call before anything is appended.
#[no_mangle]
pub unsafe extern "C" fn shd_tree_append(
    tree: *mut ShdTree,
    witnesses: *const *mut ShdWitness,
    n: usize,
    cm: *const u8,
    full: *mut u8,
) -> i32 {
    guard(|| {
        let t = tree.as_mut().ok_or("null tree")?;
        let full = full.as_mut().ok_or("null output pointer")?;
        *full = 0;
        let cm: &[u8; 32] = array(cm)?;
        let ws: &[*mut ShdWitness] = if n == 0 {
            &[]
        } else {
            if witnesses.is_null() {
                return Err("null witness list".into());
            }
            std::slice::from_raw_parts(witnesses, n)
        };
        match t {
            ShdTree::Sapling(t) => {
                let node = SaplingNode::read(cm).ok_or("non-canonical note commitment")?;
                let mut list = Vec::with_capacity(n);
                for &w in ws {
                    match w.as_mut() {
                        Some(ShdWitness::Sapling(w)) => list.push(w),
                        _ => return Err("witness of another pool".into()),
                    }
                }
                append_all(t, list, node, full);
            }
            ShdTree::Orchard(t) => {
                let node = MerkleHashOrchard::read(cm).ok_or("non-canonical note commitment")?;
                let mut list = Vec::with_capacity(n);
                for &w in ws {
                    match w.as_mut() {
                        Some(ShdWitness::Orchard(w)) => list.push(w),
                        _ => return Err("witness of another pool".into()),
                    }
                }
                append_all(t, list, node, full);
            }
        }
        Ok(())
    })
}

// ---- Witnesses --------------------------------------------------------------

/// Starts a witness of the tree's last leaf; fails on an empty tree.
#[no_mangle]
pub unsafe extern "C" fn shd_witness_from_tree(tree: *const ShdTree, witness: *mut *mut ShdWitness) -> i32 {
    guard(|| {
        let w = match tree_ref(tree)? {
            ShdTree::Sapling(t) => ShdWitness::Sapling(Witness::from_tree(t.clone()).ok_or("empty tree")?),
            ShdTree::Orchard(t) => ShdWitness::Orchard(Witness::from_tree(t.clone()).ok_or("empty tree")?),
        };
        store(witness, w)
    })
}

/// Reads a witness in its legacy byte form.
#[no_mangle]
pub unsafe extern "C" fn shd_witness_read(
    pool: u8,
    bytes: *const u8,
    len: usize,
    witness: *mut *mut ShdWitness,
) -> i32 {
    guard(|| {
        let b = slice(bytes, len)?;
        let w = match pool {
            POOL_SAPLING => ShdWitness::Sapling(read_all(b, |r| r.witness())?),
            POOL_ORCHARD => ShdWitness::Orchard(read_all(b, |r| r.witness())?),
            _ => return Err("unknown pool".into()),
        };
        store(witness, w)
    })
}

/// Writes a witness in its legacy byte form (same buffer rules as
/// `shd_tree_write`).
#[no_mangle]
pub unsafe extern "C" fn shd_witness_write(
    witness: *const ShdWitness,
    buf: *mut u8,
    cap: usize,
    len: *mut usize,
) -> i32 {
    guard(|| {
        let mut v = Vec::with_capacity(2300);
        match witness_ref(witness)? {
            ShdWitness::Sapling(w) => put_witness(&mut v, w),
            ShdWitness::Orchard(w) => put_witness(&mut v, w),
        }
        copy_out(&v, buf, cap, len)
    })
}

#[no_mangle]
pub unsafe extern "C" fn shd_witness_clone(witness: *const ShdWitness, copy: *mut *mut ShdWitness) -> i32 {
    guard(|| {
        let c = match witness_ref(witness)? {
            ShdWitness::Sapling(w) => ShdWitness::Sapling(w.clone()),
            ShdWitness::Orchard(w) => ShdWitness::Orchard(w.clone()),
        };
        store(copy, c)
    })
}

#[no_mangle]
pub unsafe extern "C" fn shd_witness_free(witness: *mut ShdWitness) {
    if !witness.is_null() {
        drop(Box::from_raw(witness));
    }
}

/// The root the witness's path leads to (the anchor of the tree it has been
/// brought forward to).
#[no_mangle]
pub unsafe extern "C" fn shd_witness_root(witness: *const ShdWitness, root: *mut u8) -> i32 {
    guard(|| {
        let r = match witness_ref(witness)? {
            ShdWitness::Sapling(w) => w.root().bytes(),
            ShdWitness::Orchard(w) => w.root().bytes(),
        };
        out(root, 32)?.copy_from_slice(&r);
        Ok(())
    })
}

/// The authentication path: 32 sibling nodes from the leaf level upward
/// (32 × 32 bytes into `nodes`) and the witnessed leaf's position.
#[no_mangle]
pub unsafe extern "C" fn shd_witness_path(witness: *const ShdWitness, nodes: *mut u8, position: *mut u64) -> i32 {
    guard(|| {
        let buf = out(nodes, 32 * usize::from(DEPTH))?;
        let pos = position.as_mut().ok_or("null output pointer")?;
        match witness_ref(witness)? {
            ShdWitness::Sapling(w) => path_of(w, buf, pos),
            ShdWitness::Orchard(w) => path_of(w, buf, pos),
        }
    })
}
