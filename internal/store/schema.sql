CREATE TABLE IF NOT EXISTS lab (
    id BIGSERIAL PRIMARY KEY,
    name TEXT NOT NULL,
    code TEXT NOT NULL UNIQUE
);

CREATE TABLE IF NOT EXISTS sys_role (
    id BIGSERIAL PRIMARY KEY,
    code TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS sys_user (
    id BIGSERIAL PRIMARY KEY,
    username TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    display_name TEXT NOT NULL,
    role_code TEXT NOT NULL REFERENCES sys_role(code),
    lab_id BIGINT REFERENCES lab(id),
    class_name TEXT NOT NULL DEFAULT '',
    enabled BOOLEAN NOT NULL DEFAULT TRUE,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS sys_menu (
    id BIGSERIAL PRIMARY KEY,
    parent_id BIGINT REFERENCES sys_menu(id),
    title TEXT NOT NULL,
    path TEXT NOT NULL DEFAULT '',
    perm TEXT NOT NULL UNIQUE,
    icon TEXT NOT NULL DEFAULT '',
    sort INT NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS sys_role_menu (
    role_id BIGINT NOT NULL REFERENCES sys_role(id) ON DELETE CASCADE,
    menu_id BIGINT NOT NULL REFERENCES sys_menu(id) ON DELETE CASCADE,
    PRIMARY KEY (role_id, menu_id)
);

CREATE TABLE IF NOT EXISTS sys_dict (
    id BIGSERIAL PRIMARY KEY,
    dict_type TEXT NOT NULL,
    label TEXT NOT NULL,
    value TEXT NOT NULL,
    sort INT NOT NULL DEFAULT 0,
    UNIQUE (dict_type, value)
);

CREATE TABLE IF NOT EXISTS sys_config (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    remark TEXT NOT NULL DEFAULT ''
);

CREATE TABLE IF NOT EXISTS sys_log (
    id BIGSERIAL PRIMARY KEY,
    user_id BIGINT,
    username TEXT NOT NULL DEFAULT '',
    action TEXT NOT NULL,
    target TEXT NOT NULL DEFAULT '',
    detail TEXT NOT NULL DEFAULT '',
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS storage_location (
    id BIGSERIAL PRIMARY KEY,
    lab_id BIGINT NOT NULL REFERENCES lab(id),
    cabinet TEXT NOT NULL,
    layer TEXT NOT NULL,
    cell TEXT NOT NULL,
    UNIQUE (lab_id, cabinet, layer, cell)
);

CREATE TABLE IF NOT EXISTS taxon (
    id BIGSERIAL PRIMARY KEY,
    parent_id BIGINT REFERENCES taxon(id),
    rank TEXT NOT NULL,
    name_latin TEXT NOT NULL,
    name_zh TEXT NOT NULL DEFAULT ''
);

CREATE UNIQUE INDEX IF NOT EXISTS taxon_root_uniq ON taxon (rank, name_latin) WHERE parent_id IS NULL;

CREATE UNIQUE INDEX IF NOT EXISTS taxon_child_uniq ON taxon (parent_id, rank, name_latin) WHERE parent_id IS NOT NULL;

CREATE TABLE IF NOT EXISTS species (
    id BIGSERIAL PRIMARY KEY,
    taxon_id BIGINT REFERENCES taxon(id),
    name_latin TEXT NOT NULL,
    name_zh TEXT NOT NULL,
    morphology TEXT NOT NULL DEFAULT '',
    distribution TEXT NOT NULL DEFAULT '',
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS specimen (
    id BIGSERIAL PRIMARY KEY,
    lab_id BIGINT NOT NULL REFERENCES lab(id),
    species_id BIGINT REFERENCES species(id),
    name TEXT NOT NULL,
    category TEXT NOT NULL,
    collect_place TEXT NOT NULL DEFAULT '',
    collect_time DATE,
    remark TEXT NOT NULL DEFAULT '',
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE SEQUENCE IF NOT EXISTS specimen_code_seq START 1 INCREMENT 1;

CREATE TABLE IF NOT EXISTS specimen_item (
    id BIGSERIAL PRIMARY KEY,
    specimen_id BIGINT NOT NULL REFERENCES specimen(id),
    code TEXT NOT NULL UNIQUE,
    location_id BIGINT REFERENCES storage_location(id),
    status TEXT NOT NULL DEFAULT 'in_stock',
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS identification (
    id BIGSERIAL PRIMARY KEY,
    specimen_id BIGINT NOT NULL REFERENCES specimen(id),
    result TEXT NOT NULL,
    identifier TEXT NOT NULL DEFAULT '',
    identified_at DATE,
    remark TEXT NOT NULL DEFAULT '',
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS file_object (
    id BIGSERIAL PRIMARY KEY,
    biz_type TEXT NOT NULL,
    biz_id BIGINT NOT NULL,
    object_key TEXT NOT NULL,
    file_name TEXT NOT NULL,
    content_type TEXT NOT NULL DEFAULT 'application/octet-stream',
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS stock_movement (
    id BIGSERIAL PRIMARY KEY,
    item_id BIGINT NOT NULL REFERENCES specimen_item(id),
    move_type TEXT NOT NULL,
    from_status TEXT NOT NULL DEFAULT '',
    to_status TEXT NOT NULL DEFAULT '',
    ref_type TEXT NOT NULL DEFAULT '',
    ref_id BIGINT,
    operator_id BIGINT,
    remark TEXT NOT NULL DEFAULT '',
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS borrow_order (
    id BIGSERIAL PRIMARY KEY,
    order_no TEXT NOT NULL UNIQUE,
    applicant_id BIGINT NOT NULL REFERENCES sys_user(id),
    lab_id BIGINT NOT NULL REFERENCES lab(id),
    purpose TEXT NOT NULL,
    borrow_time TIMESTAMPTZ NOT NULL,
    expect_return_time TIMESTAMPTZ NOT NULL,
    actual_return_time TIMESTAMPTZ,
    status TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS borrow_order_item (
    id BIGSERIAL PRIMARY KEY,
    order_id BIGINT NOT NULL REFERENCES borrow_order(id),
    item_id BIGINT NOT NULL REFERENCES specimen_item(id),
    lend_confirmed_at TIMESTAMPTZ,
    return_result TEXT NOT NULL DEFAULT '',
    returned_at TIMESTAMPTZ,
    UNIQUE (order_id, item_id)
);

CREATE TABLE IF NOT EXISTS borrow_approval (
    id BIGSERIAL PRIMARY KEY,
    order_id BIGINT NOT NULL REFERENCES borrow_order(id),
    approver_id BIGINT NOT NULL REFERENCES sys_user(id),
    result TEXT NOT NULL,
    comment TEXT NOT NULL DEFAULT '',
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS compensation (
    id BIGSERIAL PRIMARY KEY,
    order_id BIGINT NOT NULL REFERENCES borrow_order(id),
    item_id BIGINT NOT NULL REFERENCES specimen_item(id),
    user_id BIGINT NOT NULL REFERENCES sys_user(id),
    amount NUMERIC(12,2) NOT NULL DEFAULT 0,
    reason TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    remark TEXT NOT NULL DEFAULT '',
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS stocktake (
    id BIGSERIAL PRIMARY KEY,
    lab_id BIGINT NOT NULL REFERENCES lab(id),
    title TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'draft',
    created_by BIGINT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    confirmed_at TIMESTAMPTZ
);

CREATE TABLE IF NOT EXISTS stocktake_item (
    id BIGSERIAL PRIMARY KEY,
    stocktake_id BIGINT NOT NULL REFERENCES stocktake(id) ON DELETE CASCADE,
    item_id BIGINT NOT NULL REFERENCES specimen_item(id),
    expected_status TEXT NOT NULL,
    actual_status TEXT NOT NULL DEFAULT '',
    diff BOOLEAN NOT NULL DEFAULT FALSE,
    UNIQUE (stocktake_id, item_id)
);

CREATE TABLE IF NOT EXISTS alert_record (
    id BIGSERIAL PRIMARY KEY,
    alert_type TEXT NOT NULL,
    ref_type TEXT NOT NULL DEFAULT '',
    ref_id BIGINT,
    message TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS idx_item_status ON specimen_item (status);

CREATE INDEX IF NOT EXISTS idx_borrow_status ON borrow_order (status);

CREATE INDEX IF NOT EXISTS idx_log_created ON sys_log (created_at DESC);

CREATE INDEX IF NOT EXISTS idx_item_specimen ON specimen_item (specimen_id);

CREATE INDEX IF NOT EXISTS idx_movement_item ON stock_movement (item_id);

-- Lists filtered by a status or a kind come newest first: each index serves the filter and
-- the order together, so that a page reads only its own rows.
CREATE INDEX IF NOT EXISTS idx_item_status_id ON specimen_item (status, id);

-- The lab and the applicant ride along, so that the dashboard counts orders by status from
-- the index alone.
CREATE INDEX IF NOT EXISTS idx_borrow_status_id ON borrow_order (status, id)
    INCLUDE (lab_id, applicant_id);

CREATE INDEX IF NOT EXISTS idx_movement_type_id ON stock_movement (move_type, id);

CREATE INDEX IF NOT EXISTS idx_compensation_status_id ON compensation (status, id);

-- The statistics count from these alone (index-only scans): a lab's specimens by category,
-- their items' statuses, and a lab's orders by borrow time with their status and applicant.
CREATE INDEX IF NOT EXISTS idx_specimen_lab_category ON specimen (lab_id, category, id);

CREATE INDEX IF NOT EXISTS idx_item_specimen_status ON specimen_item (specimen_id, status);

CREATE INDEX IF NOT EXISTS idx_borrow_lab_time ON borrow_order (lab_id, borrow_time)
    INCLUDE (status, applicant_id);

CREATE INDEX IF NOT EXISTS idx_stocktake_item_diff ON stocktake_item (stocktake_id) WHERE diff;

-- Searches match any part of a text ("%q%"), which trigram indexes serve. The extension is
-- trusted, so the database's owner may create it. Where it cannot be created the migration
-- goes on without the statements that use it (their operator class gin_trgm_ops).
CREATE EXTENSION IF NOT EXISTS pg_trgm;

CREATE INDEX IF NOT EXISTS idx_specimen_name_trgm ON specimen USING gin (name gin_trgm_ops);

CREATE INDEX IF NOT EXISTS idx_item_code_trgm ON specimen_item USING gin (code gin_trgm_ops);

CREATE INDEX IF NOT EXISTS idx_log_text_trgm ON sys_log USING gin
    (action gin_trgm_ops, username gin_trgm_ops, target gin_trgm_ops, detail gin_trgm_ops);
