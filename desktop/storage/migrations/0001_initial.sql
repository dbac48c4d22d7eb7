-- Initial database schema for Tomeweave Desktop
-- Created: 2025-09-25

-- Drafts table for storing temporary tabs and URLs data
CREATE TABLE IF NOT EXISTS drafts (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    draft_type TEXT NOT NULL, -- 'tabs' or 'urls'
    source TEXT NOT NULL, -- 'http_api' or 'manual'
    created_at INTEGER NOT NULL,
    data TEXT NOT NULL -- JSON format for storing tabs or urls data
);

-- Conversion history table for tracking all conversions
CREATE TABLE IF NOT EXISTS conversion_history (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    conversion_type TEXT NOT NULL, -- 'tabs', 'urls', 'pdf'
    source_draft_id TEXT,
    file_path TEXT,
    filename TEXT,
    created_at INTEGER NOT NULL,
    completed_at INTEGER,
    status TEXT NOT NULL, -- 'success' or 'failed'
    error_message TEXT, -- Store error details for failed conversions
    FOREIGN KEY (source_draft_id) REFERENCES drafts (id)
);

-- Ebooks library table for managing converted ebooks
CREATE TABLE IF NOT EXISTS ebooks_library (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    original_format TEXT NOT NULL, -- 'tabs', 'urls', 'pdf'
    file_path TEXT NOT NULL,
    filename TEXT NOT NULL,
    file_size INTEGER,
    created_at INTEGER NOT NULL,
    last_accessed INTEGER,
    tags TEXT, -- JSON array of tags
    notes TEXT,
    is_favorite INTEGER DEFAULT 0,
    conversion_history_id TEXT,
    FOREIGN KEY (conversion_history_id) REFERENCES conversion_history (id)
);

-- Indexes for better query performance
CREATE INDEX IF NOT EXISTS idx_drafts_type_created ON drafts (draft_type, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_history_created ON conversion_history (created_at DESC);
CREATE INDEX IF NOT EXISTS idx_history_status ON conversion_history (status, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_ebooks_created ON ebooks_library (created_at DESC);
CREATE INDEX IF NOT EXISTS idx_ebooks_favorite ON ebooks_library (is_favorite, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_ebooks_format ON ebooks_library (original_format, created_at DESC);