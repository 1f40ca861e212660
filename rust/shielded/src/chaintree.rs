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
use incrementalmerkletree::Hashable;
use orchard::tree::MerkleHashOrchard;
use sapling_crypto::Node as SaplingNode;

use crate::common::{array, guard, out, slice};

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
