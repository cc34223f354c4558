-- Contexts attached to a flag stage (many to many).

CREATE TABLE feature_stage_contexts (
    stage_id   UUID NOT NULL,
    context_id UUID NOT NULL,
    CONSTRAINT feature_stage_contexts_pkey PRIMARY KEY (stage_id, context_id),
    CONSTRAINT feature_stage_contexts_stage_id_fkey FOREIGN KEY (stage_id) REFERENCES features_pipeline_stages (id) ON DELETE CASCADE,
    CONSTRAINT feature_stage_contexts_context_id_fkey FOREIGN KEY (context_id) REFERENCES contexts (id) ON DELETE CASCADE
);
