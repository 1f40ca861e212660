//! Note commitment trees kept by the loopback test node.
//!
//! The test node answers `z_gettreestate` with the tree of every commitment
//! its chain holds, so these trees are built straight from the libraries'
//! tree code (`CommitmentTree` over `sapling_crypto::Node` and
//! `MerkleHashOrchard`), independently of the wallet's own tree wrappers.
//! A tree travels between calls in the legacy byte form: optional left,
//! optional right, then a CompactSize count of optional parents, each
//! optional node written as 0x00, or 0x01 followed by its 32 bytes.

use incrementalmerkletree::frontier::CommitmentTree;
use incrementalmerkletree::witness::IncrementalWitness;
use incrementalmerkletree::Hashable;
use orchard::tree::MerkleHashOrchard;
use sapling_crypto::Node as SaplingNode;

use shielded::common::{array, guard, out, slice};

const DEPTH: u8 = 32;

/// Pool selector of the C interface.
pub const POOL_SAPLING: u32 = 0;
pub const POOL_ORCHARD: u32 = 1;

pub(crate) trait NodeBytes: Hashable + Clone {
    fn read(bytes: &[u8; 32]) -> Option<Self>;
    fn write(&self) -> [u8; 32];
}

impl NodeBytes for SaplingNode {
    fn read(bytes: &[u8; 32]) -> Option<Self> {
        Option::from(SaplingNode::from_bytes(*bytes))
    }
    fn write(&self) -> [u8; 32] {
        self.to_bytes()
    }
}

impl NodeBytes for MerkleHashOrchard {
    fn read(bytes: &[u8; 32]) -> Option<Self> {
        Option::from(MerkleHashOrchard::from_bytes(bytes))
    }
    fn write(&self) -> [u8; 32] {
        self.to_bytes()
    }
}

fn read_compact(data: &[u8], pos: &mut usize) -> Result<u64, String> {
    let first = *data.get(*pos).ok_or("tree bytes end early")?;
    *pos += 1;
    let n = match first {
        0xfd => 2,
        0xfe => 4,
        0xff => 8,
        v => return Ok(v as u64),
    };
    let b = data.get(*pos..*pos + n).ok_or("tree bytes end early")?;
    *pos += n;
    let mut v = 0u64;
    for (i, x) in b.iter().enumerate() {
        v |= (*x as u64) << (8 * i);
    }
    Ok(v)
}

pub(crate) fn write_compact(buf: &mut Vec<u8>, v: u64) {
    if v < 0xfd {
        buf.push(v as u8);
    } else if v <= 0xffff {
        buf.push(0xfd);
        buf.extend_from_slice(&(v as u16).to_le_bytes());
    } else if v <= 0xffff_ffff {
        buf.push(0xfe);
        buf.extend_from_slice(&(v as u32).to_le_bytes());
    } else {
        buf.push(0xff);
        buf.extend_from_slice(&v.to_le_bytes());
    }
}

fn read_optional<H: NodeBytes>(data: &[u8], pos: &mut usize) -> Result<Option<H>, String> {
    let flag = *data.get(*pos).ok_or("tree bytes end early")?;
    *pos += 1;
    match flag {
        0 => Ok(None),
        1 => {
            let b: [u8; 32] = data
                .get(*pos..*pos + 32)
                .ok_or("tree bytes end early")?
                .try_into()
                .unwrap();
            *pos += 32;
            H::read(&b).map(Some).ok_or_else(|| "tree node is not a field element".to_string())
        }
        _ => Err("bad optional flag in tree bytes".into()),
    }
}

fn write_optional<H: NodeBytes>(buf: &mut Vec<u8>, node: &Option<H>) {
    match node {
        None => buf.push(0),
        Some(n) => {
            buf.push(1);
            buf.extend_from_slice(&n.write());
        }
    }
}

pub(crate) fn read_tree<H: NodeBytes>(data: &[u8]) -> Result<CommitmentTree<H, DEPTH>, String> {
    let mut pos = 0;
    let left = read_optional::<H>(data, &mut pos)?;
    let right = read_optional::<H>(data, &mut pos)?;
    let count = read_compact(data, &mut pos)?;
    if count >= DEPTH as u64 {
        return Err("too many parents in tree bytes".into());
    }
    let mut parents = Vec::with_capacity(count as usize);
    for _ in 0..count {
        parents.push(read_optional::<H>(data, &mut pos)?);
    }
    if pos != data.len() {
        return Err("trailing bytes after tree".into());
    }
    CommitmentTree::from_parts(left, right, parents).map_err(|_| "malformed tree".to_string())
}

pub(crate) fn write_tree<H: NodeBytes>(tree: &CommitmentTree<H, DEPTH>) -> Vec<u8> {
    let mut buf = Vec::with_capacity(64 + 33 * tree.parents().len());
    write_optional(&mut buf, tree.left());
    write_optional(&mut buf, tree.right());
    write_compact(&mut buf, tree.parents().len() as u64);
    for p in tree.parents() {
        write_optional(&mut buf, p);
    }
    buf
}

fn append_all<H: NodeBytes>(tree: &[u8], cms: &[u8]) -> Result<Vec<u8>, String> {
    let mut t = read_tree::<H>(tree)?;
    for (i, chunk) in cms.chunks_exact(32).enumerate() {
        let node = H::read(chunk.try_into().unwrap())
            .ok_or_else(|| format!("commitment {i} is not a field element"))?;
        t.append(node).map_err(|_| "tree full".to_string())?;
    }
    Ok(write_tree(&t))
}

fn root_of<H: NodeBytes>(tree: &[u8]) -> Result<([u8; 32], u64), String> {
    let t = read_tree::<H>(tree)?;
    Ok((t.root().write(), t.size() as u64))
}

fn copy_out(bytes: &[u8], buf: *mut u8, cap: usize, len: *mut usize) -> Result<(), String> {
    if len.is_null() {
        return Err("null length pointer".into());
    }
    // SAFETY: the caller hands a writable length.
    unsafe { *len = bytes.len() };
    if bytes.len() > cap {
        return Err(format!("output buffer too small: need {} bytes", bytes.len()));
    }
    // SAFETY: the caller hands `cap` writable bytes.
    let o = unsafe { out(buf, bytes.len())? };
    o.copy_from_slice(bytes);
    Ok(())
}

/// Appends `count` 32-byte commitments to a tree given in legacy bytes and
/// writes the new tree's legacy bytes (at most 1,200 bytes) to `out_buf`.
#[no_mangle]
pub extern "C" fn shd_chaintree_append(
    pool: u32,
    tree: *const u8,
    tree_len: usize,
    cms: *const u8,
    count: usize,
    out_buf: *mut u8,
    out_cap: usize,
    out_len: *mut usize,
) -> i32 {
    guard(|| {
        // SAFETY: pointers and lengths come from the caller as documented.
        let tree = unsafe { slice(tree, tree_len)? };
        let cms = unsafe { slice(cms, count.checked_mul(32).ok_or("count overflow")?)? };
        let bytes = match pool {
            POOL_SAPLING => append_all::<SaplingNode>(tree, cms)?,
            POOL_ORCHARD => append_all::<MerkleHashOrchard>(tree, cms)?,
            _ => return Err(format!("unknown pool {pool}")),
        };
        copy_out(&bytes, out_buf, out_cap, out_len)
    })
}

/// Root (in the pool's own byte order) and number of leaves of a tree given
/// in legacy bytes.
#[no_mangle]
pub extern "C" fn shd_chaintree_root(
    pool: u32,
    tree: *const u8,
    tree_len: usize,
    root_out: *mut u8,
    size_out: *mut u64,
) -> i32 {
    guard(|| {
        // SAFETY: as documented in the header.
        let tree = unsafe { slice(tree, tree_len)? };
        let (root, size) = match pool {
            POOL_SAPLING => root_of::<SaplingNode>(tree)?,
            POOL_ORCHARD => root_of::<MerkleHashOrchard>(tree)?,
            _ => return Err(format!("unknown pool {pool}")),
        };
        let o = unsafe { out(root_out, 32)? };
        o.copy_from_slice(&root);
        if !size_out.is_null() {
            unsafe { *size_out = size };
        }
        Ok(())
    })
}

/// Root of the empty tree of `pool` at `depth` levels (0 = an empty leaf).
#[no_mangle]
pub extern "C" fn shd_chaintree_empty_root(pool: u32, depth: u8, root_out: *mut u8) -> i32 {
    guard(|| {
        if depth > DEPTH {
            return Err("depth above 32".into());
        }
        let level = incrementalmerkletree::Level::from(depth);
        let root = match pool {
            POOL_SAPLING => SaplingNode::empty_root(level).write(),
            POOL_ORCHARD => MerkleHashOrchard::empty_root(level).write(),
            _ => return Err(format!("unknown pool {pool}")),
        };
        let o = unsafe { out(root_out, 32)? };
        o.copy_from_slice(&root);
        Ok(())
    })
}

/// Whether 32 bytes are a valid commitment (a canonical field element) of
/// the pool: 1 yes, 0 no.
#[no_mangle]
pub extern "C" fn shd_chaintree_valid_node(pool: u32, node: *const u8, valid: *mut u8) -> i32 {
    guard(|| {
        let b = unsafe { array::<32>(node)? };
        let ok = match pool {
            POOL_SAPLING => SaplingNode::read(b).is_some(),
            POOL_ORCHARD => MerkleHashOrchard::read(b).is_some(),
            _ => return Err(format!("unknown pool {pool}")),
        };
        let o = unsafe { out(valid, 1)? };
        o[0] = ok as u8;
        Ok(())
    })
}

/// A tree of depth `D` holding `cms` (32 bytes each): its root into `root`
/// and, when `paths` is given, each leaf's authentication path (`D` nodes,
/// the leaf's sibling first), leaf after leaf.
fn sized_tree<H: NodeBytes, const D: u8>(
    cms: &[u8],
    root: &mut [u8],
    paths: Option<&mut [u8]>,
) -> Result<(), String> {
    let mut tree = CommitmentTree::<H, D>::empty();
    let mut witnesses: Vec<IncrementalWitness<H, D>> = Vec::new();
    for (i, chunk) in cms.chunks_exact(32).enumerate() {
        let node = H::read(chunk.try_into().unwrap())
            .ok_or_else(|| format!("commitment {i} is not a field element"))?;
        tree.append(node.clone()).map_err(|_| "tree full".to_string())?;
        for w in witnesses.iter_mut() {
            w.append(node.clone()).map_err(|_| "tree full".to_string())?;
        }
        if paths.is_some() {
            witnesses.push(IncrementalWitness::from_tree(tree.clone()).ok_or("empty witness")?);
        }
    }
    root.copy_from_slice(&tree.root().write());
    if let Some(p) = paths {
        let d = D as usize;
        for (i, w) in witnesses.iter().enumerate() {
            let path = w.path().ok_or("no authentication path")?;
            for (j, e) in path.path_elems().iter().enumerate() {
                p[(i * d + j) * 32..(i * d + j + 1) * 32].copy_from_slice(&e.write());
            }
        }
    }
    Ok(())
}

fn sized_tree_of<H: NodeBytes>(
    depth: u8,
    cms: &[u8],
    root: &mut [u8],
    paths: Option<&mut [u8]>,
) -> Result<(), String> {
    match depth {
        1 => sized_tree::<H, 1>(cms, root, paths),
        2 => sized_tree::<H, 2>(cms, root, paths),
        3 => sized_tree::<H, 3>(cms, root, paths),
        4 => sized_tree::<H, 4>(cms, root, paths),
        5 => sized_tree::<H, 5>(cms, root, paths),
        6 => sized_tree::<H, 6>(cms, root, paths),
        7 => sized_tree::<H, 7>(cms, root, paths),
        8 => sized_tree::<H, 8>(cms, root, paths),
        DEPTH => sized_tree::<H, DEPTH>(cms, root, paths),
        _ => Err(format!("unsupported tree depth {depth}")),
    }
}

/// Builds a tree of `depth` levels (1 to 8, or 32) from `count` commitments
/// with the same tree code as the chain's trees; writes its root and, when
/// `paths_out` is not null, every leaf's authentication path
/// (`count * depth * 32` bytes).
#[no_mangle]
pub extern "C" fn shd_chaintree_sized(
    pool: u32,
    depth: u8,
    cms: *const u8,
    count: usize,
    root_out: *mut u8,
    paths_out: *mut u8,
) -> i32 {
    guard(|| {
        if depth != DEPTH && (depth == 0 || depth > 8) {
            return Err(format!("unsupported tree depth {depth}"));
        }
        if count as u64 > (1u64 << depth) {
            return Err("more commitments than the tree holds".into());
        }
        // SAFETY: pointers and lengths as documented in the header.
        let cms = unsafe { slice(cms, count.checked_mul(32).ok_or("count overflow")?)? };
        let root = unsafe { out(root_out, 32)? };
        let paths = if paths_out.is_null() {
            None
        } else {
            Some(unsafe { out(paths_out, count * depth as usize * 32)? })
        };
        match pool {
            POOL_SAPLING => sized_tree_of::<SaplingNode>(depth, cms, root, paths),
            POOL_ORCHARD => sized_tree_of::<MerkleHashOrchard>(depth, cms, root, paths),
            _ => Err(format!("unknown pool {pool}")),
        }
    })
}

fn combine_bytes<H: NodeBytes>(
    level: incrementalmerkletree::Level,
    left: &[u8; 32],
    right: &[u8; 32],
) -> Result<[u8; 32], String> {
    let a = H::read(left).ok_or("left node is not a field element")?;
    let b = H::read(right).ok_or("right node is not a field element")?;
    Ok(H::combine(level, &a, &b).write())
}

/// The pool's Merkle hash of two nodes at `level` (0: two leaves).
#[no_mangle]
pub extern "C" fn shd_chaintree_combine(
    pool: u32,
    level: u8,
    left: *const u8,
    right: *const u8,
    node_out: *mut u8,
) -> i32 {
    guard(|| {
        if level >= DEPTH {
            return Err("level above 31".into());
        }
        // SAFETY: three 32-byte buffers as documented in the header.
        let l = unsafe { array::<32>(left)? };
        let r = unsafe { array::<32>(right)? };
        let lv = incrementalmerkletree::Level::from(level);
        let node = match pool {
            POOL_SAPLING => combine_bytes::<SaplingNode>(lv, l, r)?,
            POOL_ORCHARD => combine_bytes::<MerkleHashOrchard>(lv, l, r)?,
            _ => return Err(format!("unknown pool {pool}")),
        };
        let o = unsafe { out(node_out, 32)? };
        o.copy_from_slice(&node);
        Ok(())
    })
}
